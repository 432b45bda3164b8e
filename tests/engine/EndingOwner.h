#pragma once

#include "BootLoader.h"

/*  A controller's owner that only counts how the update ended, and destroys the controller
    on the finished page as the wizard does. */
struct EndingOwner : public BootLoaderOwner
{
    void setStatusText (const juce::String&) override {}
    void setProgress (double) override {}
    void showErrorPage() override { ++errorPages; }
    void showFinishedPage() override
    {
        ++finishedPages;
        controller.reset();
    }

    int errorPages = 0;
    int finishedPages = 0;
    std::unique_ptr<BootLoader> controller;
};
