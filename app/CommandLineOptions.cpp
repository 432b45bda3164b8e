#include "CommandLineOptions.h"

#if JUCE_WINDOWS
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #ifndef WIN32_LEAN_AND_MEAN
  #define WIN32_LEAN_AND_MEAN
 #endif
 #include <windows.h>
#endif

#include <cstdio>

namespace
{
    void connectStandardOutput()
    {
       #if JUCE_WINDOWS
        // A GUI program has no console of its own. When its output is not already going to a
        // file or pipe, it writes to the console of the prompt that started it, if there is one.
        const auto handle = GetStdHandle (STD_OUTPUT_HANDLE);

        if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        {
            if (AttachConsole (ATTACH_PARENT_PROCESS))
            {
                FILE* reopened = nullptr;
                reopened = std::freopen ("CONOUT$", "w", stdout);
                juce::ignoreUnused (reopened);

                // The prompt came back when the program started: start on a line of our own.
                std::fputs ("\n", stdout);
            }
        }
       #endif
    }

    void print (const juce::String& text)
    {
        connectStandardOutput();
        std::fputs (text.toRawUTF8(), stdout);
        std::fflush (stdout);
    }
}

namespace CommandLineOptions
{
    juce::String helpText()
    {
        return "Usage: Tarrowind [--log-folder]\n"
               "\n"
               "Updates the firmware of a Quorvelline compressor. Without options it opens the\n"
               "updater's window.\n"
               "\n"
               "  --log-folder   print the folder that holds the logs of the updater's runs, and exit\n"
               "  --help         print this help, and exit\n";
    }

    bool handlePrintingOption (const juce::String& commandLine, const juce::File& logFolder)
    {
        const auto arguments = juce::StringArray::fromTokens (commandLine, true);

        for (auto argument : arguments)
        {
            argument = argument.unquoted();

            if (argument == "--log-folder")
            {
                print (logFolder.getFullPathName() + "\n");
                return true;
            }

            if (argument == "--help")
            {
                print (helpText());
                return true;
            }
        }

        return false;
    }
}
