#include "ImageChecker.h"

#include <iostream>

/*  The program's image check from the command line, for the test that holds it and the
    build's check to one answer: prints, for each file, "OK" or "line N: what is wrong". */
int main (int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i)
    {
        juce::MemoryBlock image;

        if (! juce::File (juce::String::fromUTF8 (argv[i])).loadFileAsData (image))
        {
            std::cerr << "cannot read " << argv[i] << std::endl;
            return 2;
        }

        const auto result = ImageChecker::check (image.getData(), image.getSize());
        std::cout << (result.isSound() ? juce::String ("OK") : "line " + juce::String (result.line) + ": " + result.problem) << std::endl;
    }

    return 0;
}
