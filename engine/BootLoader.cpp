#include "BootLoader.h"

#include <type_traits>
#include <utility>

BootLoader::BootLoader (BootLoaderOwner* ownerToReportTo,
                        FirmwareCatalogue catalogue,
                        UpdateLog* updateLogToWriteTo,
                        SleepRequests& sleepRequests,
                        UpdateCore::Starts starts)
    : owner (ownerToReportTo),
      updateLog (updateLogToWriteTo)
{
    JUCE_ASSERT_MESSAGE_THREAD
    jassert (owner != nullptr);

    logEvent ("Update controller started");

    const UnitSearch::UnitIds unit { vendorIdOfUnit, productIdOfUnit };
    auto core = std::make_unique<UpdateCore> (std::move (catalogue), unit, updateLog != nullptr, starts);
    DeviceLink::Listener& listener = *this;
    link = std::make_unique<DeviceLink> (std::move (core), listener, updateLog, sleepRequests, unit);
}

BootLoader::~BootLoader()
{
    JUCE_ASSERT_MESSAGE_THREAD
    stopTimer();
    link.reset();
    cancelPendingUpdate();
    logEvent ("Update controller destroyed");
}

void BootLoader::startNow()
{
    JUCE_ASSERT_MESSAGE_THREAD
    link->startNow();
}

void BootLoader::updateReported (const UpdateReport& report)
{
    const juce::ScopedLock sl (reportLock);

    if (std::holds_alternative<ProgressMade> (report) && ! reports.empty() && std::holds_alternative<ProgressMade> (reports.back()))
    {
        reports.back() = report;
        return;
    }

    // The message thread hears of the first report; the timer, while it runs, takes the rest.
    if (reports.empty())
        triggerAsyncUpdate();

    reports.push_back (report);
}

void BootLoader::handleAsyncUpdate()
{
    if (! isTimerRunning())
        startTimer (timerIntervalMs);

    deliverReports();
}

void BootLoader::timerCallback()
{
    // Nothing came since the last tick: the timer rests until something does.
    if (! deliverReports())
        stopTimer();
}

/*  Returns whether anything was delivered. After the page, this controller may be gone: it
    returns without touching anything of its own. */
bool BootLoader::deliverReports()
{
    JUCE_ASSERT_MESSAGE_THREAD

    {
        const juce::ScopedLock sl (reportLock);
        std::swap (reports, reportsBeingDelivered);
    }

    if (reportsBeingDelivered.empty())
        return false;

    for (size_t i = 0; i < reportsBeingDelivered.size(); ++i)
    {
        // The update reports nothing after its end, so the page is the last call. The owner
        // may destroy this controller from inside it: nothing of it is touched after the
        // call, and what the page needs is taken out of the list first.
        if (std::holds_alternative<UpdateSucceeded> (reportsBeingDelivered[i])
            || std::holds_alternative<UpdateFailed> (reportsBeingDelivered[i]))
        {
            const auto end = std::move (reportsBeingDelivered[i]);
            stopTimer();
            cancelPendingUpdate();
            reportsBeingDelivered.clear();

            if (const auto* succeeded = std::get_if<UpdateSucceeded> (&end))
                owner->showFinishedPage (succeeded->installed);
            else
                owner->showErrorPage (std::get<UpdateFailed> (end).failure);

            return true;
        }

        std::visit ([this] (const auto& report)
        {
            using Report = std::decay_t<decltype (report)>;

            if constexpr (std::is_same_v<Report, UnitPluggedIn>)
                owner->unitPluggedIn();
            else if constexpr (std::is_same_v<Report, StatusText>)
                owner->setStatusText (report.text);
            else if constexpr (std::is_same_v<Report, ProgressMade>)
                owner->setProgress (report.fraction);
            else if constexpr (std::is_same_v<Report, UnitIdentified>)
                owner->unitIdentified (report.firmware);
        }, reportsBeingDelivered[i]);
    }

    reportsBeingDelivered.clear();
    return true;
}

void BootLoader::logEvent (const juce::String& text) const
{
    if (updateLog != nullptr)
        updateLog->addEvent (text);
}
