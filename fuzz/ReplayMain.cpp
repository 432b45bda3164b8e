/*  Runs a fuzz target's harness over files and folders of inputs, without libFuzzer: the
    committed seeds and regression inputs are replayed this way by ctest in every build.
    A broken invariant aborts, and the test fails.
*/
#include "FuzzTarget.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
    int replayFile (const std::filesystem::path& path)
    {
        std::ifstream in (path, std::ios::binary);
        const std::vector<char> bytes { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };

        std::printf ("replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
        std::fflush (stdout);

        // A copy of exactly the input's size, so that reading past it is caught under ASan.
        std::vector<uint8_t> input (bytes.begin(), bytes.end());
        LLVMFuzzerTestOneInput (input.empty() ? nullptr : input.data(), input.size());
        return 1;
    }
}

int main (int argc, char** argv)
{
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize (&argc, &argv);

    int replayed = 0;

    for (int i = 1; i < argc; ++i)
    {
        const std::filesystem::path path (argv[i]);

        if (std::filesystem::is_directory (path))
        {
            std::vector<std::filesystem::path> files;

            for (const auto& entry : std::filesystem::directory_iterator (path))
                if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
                    files.push_back (entry.path());

            std::sort (files.begin(), files.end());

            for (const auto& file : files)
                replayed += replayFile (file);
        }
        else if (std::filesystem::exists (path))
        {
            replayed += replayFile (path);
        }
    }

    if (fuzzTargetShutdown != nullptr)
        fuzzTargetShutdown();

    std::printf ("%d inputs replayed, every invariant held\n", replayed);
    return replayed > 0 ? 0 : 1;
}
