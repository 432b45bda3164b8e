#pragma once

#include "BootLoader.h"

#include <memory>

/*  A controller's owner that only counts how the update ended, and destroys the controller
    after the finished page as the wizard does: once the controller's own call has returned. */
struct EndingOwner : public BootLoaderOwner
{
    void setStatusText (const juce::String&) override {}
    void setProgress (double) override {}
    void showErrorPage (const UpdateSession::Failure&) override { ++errorPages; }
    void showFinishedPage() override
    {
        ++finishedPages;

        juce::MessageManager::callAsync ([this, alive = std::weak_ptr<bool> (token)]
        {
            if (! alive.expired())
                controller.reset();
        });
    }

    int errorPages = 0;
    int finishedPages = 0;
    std::unique_ptr<BootLoader> controller;
    std::shared_ptr<bool> token = std::make_shared<bool> (true);
};
