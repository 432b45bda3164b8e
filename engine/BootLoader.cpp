#include "BootLoader.h"

#include <utility>

BootLoader::BootLoader (BootLoaderOwner* ownerToReportTo,
                        FirmwareCatalogue catalogue,
                        UpdateLog* updateLogToWriteTo,
                        SleepRequests& sleepRequests)
    : owner (ownerToReportTo),
      updateLog (updateLogToWriteTo)
{
    JUCE_ASSERT_MESSAGE_THREAD
    jassert (owner != nullptr);

    logEvent ("Update controller started");

    // The session takes its image from the catalogue by the version the unit reports: that
    // is the unit identified, and the image it holds once the update has succeeded.
    auto identifyingCatalogue = [this, catalogue = std::move (catalogue)] (juce::uint8 major, juce::uint8 minor)
    {
        const auto firmware = catalogue (major, minor);

        if (firmware.data != nullptr)
        {
            const juce::ScopedLock sl (reportLock);
            identifiedFirmware = firmware;
            identificationToDeliver = true;
        }

        return firmware;
    };

    auto session = std::make_unique<UpdateSession> (std::move (identifyingCatalogue), DeviceLink::clockMs(), updateLog != nullptr);
    DeviceLink::Listener& listener = *this;
    link = std::make_unique<DeviceLink> (std::move (session), listener, updateLog, sleepRequests,
                                         DeviceLink::Unit { vendorIdOfUnit, productIdOfUnit });
    startTimer (timerIntervalMs);
}

BootLoader::~BootLoader()
{
    JUCE_ASSERT_MESSAGE_THREAD
    stopTimer();
    link.reset();
    logEvent ("Update controller destroyed");
}

void BootLoader::sessionActed (const UpdateSession::Action& action)
{
    const juce::ScopedLock sl (reportLock);

    if (action.type == UpdateSession::Action::Type::progress
        && ! reports.empty() && reports.back().type == UpdateSession::Action::Type::progress)
    {
        reports.back().fraction = action.fraction;
        return;
    }

    reports.push_back (action);
}

void BootLoader::timerCallback()
{
    JUCE_ASSERT_MESSAGE_THREAD

    FirmwareImage firmware;
    bool identificationNow = false;

    {
        const juce::ScopedLock sl (reportLock);
        std::swap (reports, reportsBeingDelivered);
        firmware = identifiedFirmware;
        identificationNow = std::exchange (identificationToDeliver, false);
    }

    // The session reports the identification's statuses after looking the image up.
    if (identificationNow)
        owner->unitIdentified (firmware);

    for (const auto& report : reportsBeingDelivered)
    {
        switch (report.type)
        {
            case UpdateSession::Action::Type::status:
                owner->setStatusText (report.text);
                break;

            case UpdateSession::Action::Type::progress:
                owner->setProgress (report.fraction);
                break;

            case UpdateSession::Action::Type::end:
            {
                // The session reports nothing after its end, so the page is the last call. The
                // owner may destroy this controller from inside it: nothing of it is touched
                // after the call, and what the page needs is taken out of the list first.
                const auto succeeded = report.succeeded;
                const auto failure = report.failure;
                stopTimer();
                reportsBeingDelivered.clear();

                if (succeeded)
                    owner->showFinishedPage (firmware);
                else
                    owner->showErrorPage (failure);

                return;
            }

            case UpdateSession::Action::Type::send:
            case UpdateSession::Action::Type::log:
                break;
        }
    }

    reportsBeingDelivered.clear();
}

void BootLoader::logEvent (const juce::String& text) const
{
    if (updateLog != nullptr)
        updateLog->addEvent (text);
}
