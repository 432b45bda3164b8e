#include "UnitClaim.h"

#if JUCE_WINDOWS
 #include <windows.h>
 #include <aclapi.h>

 #include <vector>
#else
 #include <cerrno>
 #include <cstdlib>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

juce::String UnitClaim::nameFor (const juce::String& devicePath)
{
    // A file's or a kernel object's name: the path's own characters may be neither, so
    // the name carries its hash.
   #if JUCE_WINDOWS
    // Windows spells a device's path in either case.
    return "Tarrowind-unit-" + juce::String::toHexString (devicePath.toLowerCase().hashCode64()).paddedLeft ('0', 16);
   #else
    return "Tarrowind-unit-" + juce::String::toHexString (devicePath.hashCode64()).paddedLeft ('0', 16);
   #endif
}

#if JUCE_WINDOWS
//==============================================================================
// The Win32 calls themselves, not juce::InterProcessLock: that takes a mutex in the Global
// namespace with the default security, a name that any process of any user may create
// first and hold, which would keep the unit "in use" for good.
namespace
{
    std::vector<BYTE> currentUserSid()
    {
        HANDLE token = nullptr;

        if (! OpenProcessToken (GetCurrentProcess(), TOKEN_QUERY, &token))
            return {};

        DWORD size = 0;
        GetTokenInformation (token, TokenUser, nullptr, 0, &size);
        std::vector<BYTE> user (size);
        const auto read = size > 0 && GetTokenInformation (token, TokenUser, user.data(), size, &size);
        CloseHandle (token);

        if (! read)
            return {};

        auto* sid = reinterpret_cast<TOKEN_USER*> (user.data())->User.Sid;
        std::vector<BYTE> copy (GetLengthSid (sid));

        if (! CopySid ((DWORD) copy.size(), copy.data(), sid))
            return {};

        return copy;
    }

    bool isOwnedBy (HANDLE object, PSID user)
    {
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;

        if (GetSecurityInfo (object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION,
                             &owner, nullptr, nullptr, nullptr, &descriptor)
            != ERROR_SUCCESS)
            return false;

        const auto same = owner != nullptr && EqualSid (owner, user);
        LocalFree (descriptor);
        return same;
    }
}

std::unique_ptr<UnitClaim> UnitClaim::take (const juce::String& devicePath)
{
    auto user = currentUserSid();

    if (user.empty())
        return nullptr;

    // The user owns the mutex and is the only one granted any access to it: another user's
    // process can neither open it nor, in the session's own namespace, easily be there first.
    std::vector<BYTE> aclSpace (sizeof (ACL) + sizeof (ACCESS_ALLOWED_ACE) + user.size());
    auto* acl = reinterpret_cast<PACL> (aclSpace.data());
    SECURITY_DESCRIPTOR descriptor;

    if (! InitializeAcl (acl, (DWORD) aclSpace.size(), ACL_REVISION)
        || ! AddAccessAllowedAce (acl, ACL_REVISION, MUTEX_ALL_ACCESS, user.data())
        || ! InitializeSecurityDescriptor (&descriptor, SECURITY_DESCRIPTOR_REVISION)
        || ! SetSecurityDescriptorOwner (&descriptor, user.data(), FALSE)
        || ! SetSecurityDescriptorDacl (&descriptor, TRUE, acl, FALSE))
        return nullptr;

    // Not inherited: a child process must not keep the claim after we have gone.
    SECURITY_ATTRIBUTES attributes { sizeof (attributes), &descriptor, FALSE };
    const auto name = "Local\\" + nameFor (devicePath);
    auto* mutex = CreateMutexW (&attributes, FALSE, name.toWideCharPointer());
    const auto error = GetLastError();

    // Under the name, an object that is not ours: one that another user made first without
    // letting us in, or made ours to look at but not theirs to give up, or another kind of
    // object. Refusing the unit would let whoever made it keep the unit from every copy of
    // the program for as long as they like, so the claim goes ahead without a guard: it is
    // only a guard against a second window of our own.
    if (mutex == nullptr || (error == ERROR_ALREADY_EXISTS && ! isOwnedBy (mutex, user.data())))
    {
        if (mutex != nullptr)
            CloseHandle (mutex);

        return std::unique_ptr<UnitClaim> (new UnitClaim (nullptr, GetCurrentThreadId()));
    }

    // Abandoned: the copy that held it died, so it is free.
    const auto result = WaitForSingleObject (mutex, 0);

    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED)
    {
        CloseHandle (mutex);
        return nullptr;
    }

    return std::unique_ptr<UnitClaim> (new UnitClaim (mutex, GetCurrentThreadId()));
}

UnitClaim::UnitClaim (void* mutexHeld, unsigned long threadThatTookIt)
    : mutex (mutexHeld), takenOnThread (threadThatTookIt)
{
}

UnitClaim::~UnitClaim()
{
    // A mutex is released by the thread that owns it; on another, it would stay held until
    // that thread ends.
    jassert (GetCurrentThreadId() == takenOnThread);

    if (mutex != nullptr)
    {
        ReleaseMutex (mutex);
        CloseHandle (mutex);
    }
}

#else
//==============================================================================
// open() and fcntl() themselves, not juce::InterProcessLock: that keeps its file in /var/tmp,
// where another user may create the file first, and then its lock can never be taken.
namespace
{
    bool isUsersAlone (const struct stat& info)
    {
        return S_ISDIR (info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
    }

    // The directory, made if missing, when it is the user's alone: not a link, owned by the
    // user, open to no one else. In a shared directory (sticky, as /tmp is) no one else can
    // move or change it afterwards.
    bool makePrivateDirectory (const juce::File& directory)
    {
        const auto path = directory.getFullPathName();

        if (mkdir (path.toRawUTF8(), 0700) != 0 && errno != EEXIST)
            return false;

        struct stat info;
        return lstat (path.toRawUTF8(), &info) == 0 && isUsersAlone (info);
    }
}

UnitClaim::Places UnitClaim::Places::ofThisProcess()
{
    const auto* runtime = std::getenv ("XDG_RUNTIME_DIR");
    const auto* temporary = std::getenv ("TMPDIR");

    return { runtime != nullptr ? juce::String::fromUTF8 (runtime) : juce::String(),
             juce::File (temporary != nullptr && juce::File::isAbsolutePath (temporary) ? juce::String::fromUTF8 (temporary) : juce::String ("/tmp")),
             juce::File::getSpecialLocation (juce::File::userHomeDirectory) };
}

juce::File UnitClaim::claimDirectory (const Places& places)
{
    // Per user, 0700, emptied at logout: made for this.
    if (juce::File::isAbsolutePath (places.runtimeDirectory))
    {
        struct stat info;

        if (stat (places.runtimeDirectory.toRawUTF8(), &info) == 0 && isUsersAlone (info))
            return juce::File (places.runtimeDirectory);
    }

    // Named after the user's id, as the user's own; one that another user made first is
    // passed over for a place in the home directory, which no one else can fill.
    const auto temporary = places.temporaryDirectory.getChildFile ("Tarrowind-" + juce::String ((juce::uint64) geteuid()));

    if (makePrivateDirectory (temporary))
        return temporary;

    const auto cache = places.homeDirectory.getChildFile (".cache");

    if (places.homeDirectory != juce::File() && cache.createDirectory() && makePrivateDirectory (cache.getChildFile ("Tarrowind")))
        return cache.getChildFile ("Tarrowind");

    return {};
}

std::unique_ptr<UnitClaim> UnitClaim::take (const juce::String& devicePath)
{
    return takeIn (claimDirectory(), devicePath);
}

std::unique_ptr<UnitClaim> UnitClaim::takeIn (const juce::File& directory, const juce::String& devicePath)
{
    if (directory == juce::File())
        return nullptr;

    // Not inherited by a child process, which would otherwise hold the claim on after us.
    const auto file = directory.getChildFile (nameFor (devicePath)).getFullPathName();
    const auto handle = open (file.toRawUTF8(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);

    if (handle < 0)
        return nullptr;

    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;

    // A lock of the open file, not of the process: a second claim in this process is
    // refused too, and closing some other descriptor of the file does not drop it. The
    // system drops it when the process ends, however that happens.
   #ifdef F_OFD_SETLK
    constexpr auto lockWithoutWaiting = F_OFD_SETLK;
   #else
    constexpr auto lockWithoutWaiting = F_SETLK;
   #endif

    for (;;)
    {
        if (fcntl (handle, lockWithoutWaiting, &lock) == 0)
            return std::unique_ptr<UnitClaim> (new UnitClaim (handle));

        if (errno != EINTR)
            break;
    }

    close (handle);
    return nullptr;
}

UnitClaim::UnitClaim (int lockedFile)
    : file (lockedFile)
{
}

UnitClaim::~UnitClaim()
{
    // Closing the only descriptor of the open file drops its lock. The file stays: removing
    // it could part a copy that has it open from one that makes it anew.
    close (file);
}
#endif
