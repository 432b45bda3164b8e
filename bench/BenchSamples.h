#pragma once

#include <juce_core/juce_core.h>

/*  Writes the benchmark's raw measurements, one JSON object per line, for
    bench/report.py to turn into medians and tables. Every sample names what was
    measured (its keys) and carries one value.
*/
class BenchSamples
{
public:
    explicit BenchSamples (juce::OutputStream& destination);

    /** keys: pairs of name and value that say what was measured, e.g. { "host", "program" }. */
    void add (const juce::StringPairArray& keys, const juce::String& figure, double value);

private:
    juce::OutputStream& out;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BenchSamples)
};
