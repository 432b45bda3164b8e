/*
 * Polls a file from a detached thread and passes its complete, non-empty lines to a callback. Each
 * round reopens the file, reads on from the byte offset reached so far, and cuts finished lines
 * off the gathered text.
 */
#include "UnitControlFile.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace simunit
{

void UnitControlFile::watch (std::string path, std::function<void (const std::string& line)> handleLine)
{
    std::thread ([path = std::move (path), handleLine = std::move (handleLine)]
    {
        // Counts raw bytes read, including those of an unfinished line, which then exist only in
        // partial; resetting one without the other would lose or repeat text.
        long consumed = 0;
        std::string partial;

        for (;;)
        {
            if (auto* file = std::fopen (path.c_str(), "rb"))
            {
                if (std::fseek (file, consumed, SEEK_SET) == 0)
                {
                    char buffer[256];
                    size_t count = 0;

                    while ((count = std::fread (buffer, 1, sizeof (buffer), file)) > 0)
                    {
                        consumed += (long) count;
                        partial.append (buffer, count);
                    }
                }

                std::fclose (file);
            }

            // Only whole lines: the test may be half way through writing the next one.
            for (auto end = partial.find ('\n'); end != std::string::npos; end = partial.find ('\n'))
            {
                auto line = partial.substr (0, end);
                partial.erase (0, end + 1);

                // Binary mode keeps CRLF as it is, so "open\r\n" is handed on as "open".
                if (! line.empty() && line.back() == '\r')
                    line.pop_back();

                if (! line.empty())
                    handleLine (line);
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    }).detach();
}

} // namespace simunit
