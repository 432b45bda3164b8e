#pragma once

#include <juce_core/juce_core.h>

#include "FirmwareImages.h"
#include "UpdateActions.h"

/*  What an update controller (a BootLoader) reports to whoever runs it (the wizard). Every
    call comes from the controller's timer, on the message thread, in the order the update
    reported them.

    The end comes once, as one of the two pages, and is the last call. The owner may destroy
    the controller from inside either page's call, or later: the controller touches nothing
    of its own once the call has returned.
*/
class BootLoaderOwner
{
public:
    virtual ~BootLoaderOwner() = default;

    /** A new status text to show in place of the page text. */
    virtual void setStatusText (const juce::String& text) = 0;

    /** The fraction of the image programmed so far, 0 to 1. */
    virtual void setProgress (double value) = 0;

    /** The update failed, for that reason: the end. */
    virtual void showErrorPage (const UpdateFailure& failure) = 0;

    /** A unit was plugged in while the controller watched for one: the update starts by
        itself, as if the user had asked. Comes before the statuses that follow it. */
    virtual void unitPluggedIn() {}

    /** The unit said which model it is: its bootloader version has this firmware. Comes
        before the statuses that follow it, and at most once. */
    virtual void unitIdentified (const FirmwareImage& firmware) { juce::ignoreUnused (firmware); }

    /** The update succeeded, and the unit now holds installed: the end. */
    virtual void showFinishedPage (const FirmwareImage& installed) = 0;
};
