/*  Where this user's claims on units live, and what a claim holds off: the place must be
    the user's alone, whatever another user made first; a claim keeps a second one out, in
    this process too, until it goes. The claim held by another process, and killed with it,
    is in BootLoaderTests.cpp, through the worker that takes it. */

#include "UnitClaim.h"

#include <gtest/gtest.h>

#include <functional>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    mode_t modeOf (const juce::File& f)
    {
        struct stat info;
        return lstat (f.getFullPathName().toRawUTF8(), &info) == 0 ? (info.st_mode & 07777) : 0;
    }

    // A runtime, a temporary and a home directory of the test's own.
    struct Folders
    {
        Folders()
        {
            root.createDirectory();
            runtime.createDirectory();
            chmod (runtime.getFullPathName().toRawUTF8(), 0700);
            temporary.createDirectory();
            chmod (temporary.getFullPathName().toRawUTF8(), 01777); // as /tmp
            home.createDirectory();
        }

        ~Folders() { root.deleteRecursively(); }

        UnitClaim::Places places() const { return { runtime.getFullPathName(), temporary, home }; }

        juce::File temporaryClaims() const { return temporary.getChildFile ("Tarrowind-" + juce::String ((juce::uint64) geteuid())); }
        juce::File homeClaims() const { return home.getChildFile (".cache/Tarrowind"); }

        const juce::File root { juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("unit-claim-test", "") };
        const juce::File runtime { root.getChildFile ("runtime") }, temporary { root.getChildFile ("tmp") }, home { root.getChildFile ("home") };
    };
}

TEST (UnitClaim, LivesInAPlaceThatIsTheUsersAlone)
{
    enum class Chosen { runtime, temporary, home };

    struct Case
    {
        const char* name;
        std::function<void (Folders&, UnitClaim::Places&)> arrange;
        Chosen chosen;
        bool needsRoot;
    };

    const std::vector<Case> cases {
        { "the runtime directory", [] (Folders&, UnitClaim::Places&) {}, Chosen::runtime, false },
        { "no runtime directory", [] (Folders&, UnitClaim::Places& p) { p.runtimeDirectory = {}; }, Chosen::temporary, false },
        { "a relative runtime directory", [] (Folders&, UnitClaim::Places& p) { p.runtimeDirectory = "runtime"; }, Chosen::temporary, false },
        { "a runtime directory that others may read", [] (Folders& f, UnitClaim::Places&) { chmod (f.runtime.getFullPathName().toRawUTF8(), 0755); }, Chosen::temporary, false },
        { "a runtime directory that is gone", [] (Folders& f, UnitClaim::Places&) { f.runtime.deleteRecursively(); }, Chosen::temporary, false },
        { "the temporary one a link to a directory of ours",
          [] (Folders& f, UnitClaim::Places& p)
          {
              p.runtimeDirectory = {};
              const auto target = f.root.getChildFile ("elsewhere");
              target.createDirectory();
              chmod (target.getFullPathName().toRawUTF8(), 0700);
              ASSERT_EQ (symlink (target.getFullPathName().toRawUTF8(), f.temporaryClaims().getFullPathName().toRawUTF8()), 0);
          },
          Chosen::home, false },
        { "the temporary one open to others",
          [] (Folders& f, UnitClaim::Places& p)
          {
              p.runtimeDirectory = {};
              f.temporaryClaims().createDirectory();
              chmod (f.temporaryClaims().getFullPathName().toRawUTF8(), 0777);
          },
          Chosen::home, false },
        { "the temporary one made first by another user",
          [] (Folders& f, UnitClaim::Places& p)
          {
              p.runtimeDirectory = {};
              const auto* nobody = getpwnam ("nobody");
              ASSERT_NE (nobody, nullptr);
              ASSERT_EQ (mkdir (f.temporaryClaims().getFullPathName().toRawUTF8(), 0700), 0);
              ASSERT_EQ (chown (f.temporaryClaims().getFullPathName().toRawUTF8(), nobody->pw_uid, nobody->pw_gid), 0);
          },
          Chosen::home, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        if (c.needsRoot && geteuid() != 0)
        {
            std::cout << "Left out, as only root can act as another user: " << c.name << std::endl;
            continue;
        }

        Folders folders;
        auto places = folders.places();
        c.arrange (folders, places);
        const auto expected = c.chosen == Chosen::runtime ? folders.runtime : c.chosen == Chosen::temporary ? folders.temporaryClaims() : folders.homeClaims();

        const auto directory = UnitClaim::claimDirectory (places);
        EXPECT_EQ (directory.getFullPathName().toStdString(), expected.getFullPathName().toStdString());
        EXPECT_EQ (modeOf (directory) & 077, 0u);

        // A claim can be taken there, and nothing is put anywhere else (through a link either).
        const juce::String path ("simulated-unit:04d8:f045/claim");
        const auto claim = UnitClaim::takeIn (directory, path);
        ASSERT_NE (claim, nullptr);
        EXPECT_TRUE (directory.getChildFile (UnitClaim::nameFor (path)).existsAsFile());

        for (const auto& other : { folders.runtime, folders.temporaryClaims(), folders.homeClaims() })
        {
            if (other != expected)
            {
                EXPECT_FALSE (other.getChildFile (UnitClaim::nameFor (path)).exists()) << other.getFullPathName();
            }
        }
    }
}

// One claim per unit, in this process as well as across processes (a second window of the
// program may hold an update of its own), until the claim goes.
TEST (UnitClaim, KeepsASecondClaimOnTheSameUnitOutUntilItGoes)
{
    Folders folders;
    const auto directory = UnitClaim::claimDirectory (folders.places());

    auto first = UnitClaim::takeIn (directory, "unit-a");
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (UnitClaim::takeIn (directory, "unit-a"), nullptr);
    EXPECT_NE (UnitClaim::takeIn (directory, "unit-b"), nullptr) << "another unit is free";

    first.reset();
    EXPECT_NE (UnitClaim::takeIn (directory, "unit-a"), nullptr);
}
