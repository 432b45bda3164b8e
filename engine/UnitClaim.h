#pragma once

#include <juce_core/juce_core.h>

#include <memory>

/*  This process's claim on one unit, keyed by the unit's device path, held for as long as
    the object lives: a second copy of the program that finds the unit claimed leaves it
    alone. The system drops the claim with the process that holds it, however that ends.

    The claim is the user's own, in a place that no other user can fill first:
    - on Linux, a record lock on a file in the user's runtime directory ($XDG_RUNTIME_DIR),
      else in a directory of the user's own under the temporary directory, else under the
      home directory's cache;
    - on Windows, a mutex in the session's namespace, whose owner and only grantee is the
      user. Windows gives a mutex to a thread: the claim is dropped on the thread that took
      it. Should another process have made an object under that name first, one that is
      not the user's to own, the claim guards nothing rather than keep the unit from every
      copy of the program.
*/
class UnitClaim
{
public:
    /** Claims the unit at that path, or returns nullptr when another copy of the program
        holds it. Never waits for the other copy. */
    static std::unique_ptr<UnitClaim> take (const juce::String& devicePath);

    ~UnitClaim();

    /** The name of the claim on the unit at that path: a file's name on Linux, a kernel
        object's name (without its namespace) on Windows. */
    static juce::String nameFor (const juce::String& devicePath);

   #if ! JUCE_WINDOWS
    /** Where the claims' files may go, from this process's environment. */
    struct Places
    {
        juce::String runtimeDirectory; // $XDG_RUNTIME_DIR, as set
        juce::File temporaryDirectory; // $TMPDIR, else /tmp
        juce::File homeDirectory;

        static Places ofThisProcess();
    };

    /** The directory of this user's claims: the runtime directory when it is the user's
        alone, else a directory of the user's own in the temporary directory, else one in
        the home directory's cache (when the temporary one is someone else's). Made when
        missing; a File() when there is none. */
    static juce::File claimDirectory (const Places& places = Places::ofThisProcess());

    /** take(), with the claim's file in that directory. */
    static std::unique_ptr<UnitClaim> takeIn (const juce::File& directory, const juce::String& devicePath);
   #endif

private:
   #if JUCE_WINDOWS
    // A mutex that we own, or nullptr when the name is someone else's (see take()).
    UnitClaim (void* mutexHeld, unsigned long threadThatTookIt);

    void* mutex;
    unsigned long takenOnThread;
   #else
    explicit UnitClaim (int lockedFile);

    int file;
   #endif

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UnitClaim)
};
