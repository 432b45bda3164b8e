#pragma once

#include <juce_core/juce_core.h>

/*  The program's one command-line option, --log-folder, and --help, which lists it. Both
    print and end the program without opening a window; anything else on the command line
    is ignored.
*/
namespace CommandLineOptions
{
    /** Carries out --log-folder or --help if the command line holds one, printing to the
        standard output. Returns true if it did: the program then quits at once. */
    bool handlePrintingOption (const juce::String& commandLine, const juce::File& logFolder);

    /** What --help prints. */
    juce::String helpText();
}
