#pragma once

#include <juce_core/juce_core.h>

#include "UpdateSession.h"

/*  What an update controller reports to whoever runs it (the wizard). Every call
    comes from the controller's timer, on the message thread, in the order the update
    reported them; a page is the last call.
*/
class BootLoaderOwner
{
public:
    virtual ~BootLoaderOwner() = default;

    /** A new status text to show in place of the page text. */
    virtual void setStatusText (const juce::String& text) = 0;

    /** The fraction of the image programmed so far, 0 to 1. */
    virtual void setProgress (double value) = 0;

    /** The update failed, for that reason. */
    virtual void showErrorPage (const UpdateSession::Failure& failure) = 0;

    /** The update succeeded. The owner may destroy the controller afterwards, but not
        inside this call: it defers that, for example with an asynchronous call. */
    virtual void showFinishedPage() = 0;
};
