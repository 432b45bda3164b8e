#include "BootLoader.h"

#include <utility>

BootLoader::BootLoader (BootLoaderOwner* ownerToReportTo,
                        FirmwareCatalogue catalogue,
                        UpdateLog* updateLogToWriteTo,
                        SleepInhibitor::SystemCalls sleepCalls)
    : owner (ownerToReportTo),
      updateLog (updateLogToWriteTo)
{
    JUCE_ASSERT_MESSAGE_THREAD
    jassert (owner != nullptr);

    logEvent ("Update controller started");

    auto session = std::make_unique<UpdateSession> (std::move (catalogue), DeviceLink::now(), updateLog != nullptr);
    DeviceLink::Listener& listener = *this;
    link = std::make_unique<DeviceLink> (std::move (session), listener, updateLog, sleepCalls,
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

    if (pageShown)
        return;

    {
        const juce::ScopedLock sl (reportLock);
        std::swap (reports, reportsBeingDelivered);
    }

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
                // The page is the last the owner hears of this controller. The owner may destroy
                // the controller, but not from inside this call: the page comes last, and the
                // owner defers the destruction. The report lives in the list cleared here, so
                // what the page needs is taken first.
                const auto succeeded = report.succeeded;
                const auto failure = report.failure;
                stopTimer();
                pageShown = true;
                reportsBeingDelivered.clear();

                if (succeeded)
                    owner->showFinishedPage();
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
