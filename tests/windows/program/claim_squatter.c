/* Another process that has made an object under the name of the program's claim on a unit
   first, as another user could: the tests under wine check that it keeps the unit from no
   one. It says "held" once the object is made (and, for a mutex, owned), then keeps it until
   its standard input closes.

   Usage: claim_squatter.exe KIND NAME
     held-mutex     a mutex with the default security, owned: the old claim's kind
     closed-mutex   a mutex whose access list lets no one in
     foreign-owner  a mutex open to everyone, whose owner is another account (LocalSystem)
     event          an event: another kind of object under the name
*/

#include <windows.h>

#include <stdio.h>
#include <string.h>

static HANDLE makeMutexWith (const char* name, PSID owner, PACL acl)
{
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes = { sizeof (attributes), &descriptor, FALSE };

    if (! InitializeSecurityDescriptor (&descriptor, SECURITY_DESCRIPTOR_REVISION)
        || ! SetSecurityDescriptorDacl (&descriptor, TRUE, acl, FALSE)
        || (owner != NULL && ! SetSecurityDescriptorOwner (&descriptor, owner, FALSE)))
        return NULL;

    return CreateMutexA (&attributes, TRUE, name);
}

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        fprintf (stderr, "usage: claim_squatter.exe held-mutex|closed-mutex|foreign-owner|event NAME\n");
        return 2;
    }

    const char* kind = argv[1];
    const char* name = argv[2];
    HANDLE object = NULL;

    if (strcmp (kind, "held-mutex") == 0)
    {
        object = CreateMutexA (NULL, TRUE, name);
    }
    else if (strcmp (kind, "closed-mutex") == 0)
    {
        ACL empty;

        if (InitializeAcl (&empty, sizeof (empty), ACL_REVISION))
            object = makeMutexWith (name, NULL, &empty);
    }
    else if (strcmp (kind, "foreign-owner") == 0)
    {
        SID_IDENTIFIER_AUTHORITY nt = { SECURITY_NT_AUTHORITY };
        PSID system = NULL;

        if (AllocateAndInitializeSid (&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system))
            object = makeMutexWith (name, system, NULL);
    }
    else if (strcmp (kind, "event") == 0)
    {
        object = CreateEventA (NULL, TRUE, FALSE, name);
    }

    if (object == NULL || GetLastError() == ERROR_ALREADY_EXISTS)
    {
        printf ("refused %lu\n", (unsigned long) GetLastError());
        return 1;
    }

    printf ("held\n");
    fflush (stdout);

    char buffer[64];

    while (fgets (buffer, sizeof (buffer), stdin) != NULL)
    {
    }

    CloseHandle (object);
    return 0;
}
