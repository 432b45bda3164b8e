#pragma once

#include <juce_core/juce_core.h>

#include "FirmwareImages.h"

#include <limits>
#include <variant>
#include <vector>

/*  What the update's core asks of whoever runs it, each as a value of its own type: the
    requests that touch the unit (carried out through the driver's port, in order), the log's
    lines, and the reports its owner is told of. Nothing here points into the core: a report
    can be handed to another thread as it is.
*/

/** Milliseconds on the runner's monotonic clock. */
using UpdateTimeMs = juce::int64;

/** A time the core never needs to be told of: it waits for an event only. */
constexpr UpdateTimeMs noDeadline = std::numeric_limits<UpdateTimeMs>::max();

/** Why an update failed: the user is told, and the log says so too. */
struct UpdateFailure
{
    enum class Reason
    {
        noUnit,                 // none was listed during the whole wait, or it could not be opened
        severalUnits,           // more than one device with the unit's IDs is listed: none is updated
        unitInUse,              // another copy of the program is updating it
        noResponse,             // a command's attempts ran out, or the unit answered what was never asked
        unitGone,               // its reads failed: unplugged during the update
        noFirmwareForVersion,   // no image for the bootloader version it gave
        badImage                // the image cannot be sent as it is
    };

    Reason reason = Reason::noUnit;
    juce::String bootloaderVersion;   // for noFirmwareForVersion, e.g. "4.2"
};

//==============================================================================
// Requests, carried out through the port.

/** List the devices with the unit's IDs, and tell the core their paths. */
struct ListUnits {};

/** Take this program's claim on the unit at path, and tell the core whether it was taken. */
struct ClaimUnit { juce::String path; };

/** Open the claimed unit at path, and tell the core whether it opened. */
struct OpenUnit { juce::String path; };

/** Ask the system to keep the computer awake while the unit is updated; the answer is
    waited for only briefly. */
struct KeepAwake {};

/** Write this frame (report ID first) as reports, then tell the core it has gone out. */
struct SendFrame { std::vector<juce::uint8> frame; };

/** Give back whatever is held: the computer's wakefulness, the device and the claim. */
struct ReleaseUnit {};

//==============================================================================
// The log.

/** A line for the update's log. */
struct LogLine { juce::String text; };

//==============================================================================
// Reports for the owner.

/** A new status text. */
struct StatusText { juce::String text; };

/** The fraction of the image programmed so far, 0 to 1. */
struct ProgressMade { double fraction = 0.0; };

/** A unit was plugged in while the update watched for one: it starts by itself, as if the
    user had asked. */
struct UnitPluggedIn {};

/** The unit said which model it is: its bootloader version has this firmware. */
struct UnitIdentified { FirmwareImage firmware; };

/** The update has succeeded: the unit holds installed. The end. */
struct UpdateSucceeded { FirmwareImage installed; };

/** The update has failed. The end. */
struct UpdateFailed { UpdateFailure failure; };

/** What the owner of an update is told, in order. */
using UpdateReport = std::variant<UnitPluggedIn, StatusText, ProgressMade, UnitIdentified, UpdateSucceeded, UpdateFailed>;

/** Everything the core asks for, in order. */
using UpdateAction = std::variant<ListUnits, ClaimUnit, OpenUnit, KeepAwake, SendFrame, ReleaseUnit,
                                  LogLine,
                                  UnitPluggedIn, StatusText, ProgressMade, UnitIdentified, UpdateSucceeded, UpdateFailed>;
