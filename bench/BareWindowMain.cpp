/*  A JUCE window of the wizard's size with nothing in it: what the framework itself
    costs while idle on the same display, beside the program's idle figures.
*/

#include <juce_gui_basics/juce_gui_basics.h>

class BareWindowApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override    { return "bare window"; }
    const juce::String getApplicationVersion() override { return "1.0.0"; }

    void initialise (const juce::String&) override
    {
        window = std::make_unique<juce::DocumentWindow> ("bare window", juce::Colours::darkgrey,
                                                         juce::DocumentWindow::allButtons, true);
        window->setUsingNativeTitleBar (true);
        window->centreWithSize (600, 400);
        window->setVisible (true);
    }

    void shutdown() override
    {
        window = nullptr;
    }

private:
    std::unique_ptr<juce::DocumentWindow> window;
};

START_JUCE_APPLICATION (BareWindowApplication)
