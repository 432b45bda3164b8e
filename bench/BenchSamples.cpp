/*
 * Builds a JSON object per sample and writes it to the caller's stream, which must outlive this
 * object.
 */
#include "BenchSamples.h"

BenchSamples::BenchSamples (juce::OutputStream& destination)
    : out (destination)
{
}

void BenchSamples::add (const juce::StringPairArray& keys, const juce::String& figure, double value)
{
    auto object = std::make_unique<juce::DynamicObject>();

    for (auto& name : keys.getAllKeys())
        object->setProperty (name, keys[name]);

    // Set after the keys, so these two win over a key of the same name.
    object->setProperty ("figure", figure);
    object->setProperty ("value", value);

    // The var takes ownership of the released object; true keeps the JSON on one line.
    out << juce::JSON::toString (juce::var (object.release()), true) << "\n";
    out.flush();
}
