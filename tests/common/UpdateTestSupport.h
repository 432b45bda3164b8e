#pragma once

#include "BootLoader.h"
#include "FirmwareImages.h"
#include "HexRecords.h"
#include "MessageLoop.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

/*  What the engine's tests, the soak, the benchmark and the fuzz targets share about an
    update: the system's texts they compare with, images built here, a catalogue of one
    image, and the owner of a controller. Header only: it needs the engine and JUCE, which
    the plain library does not link.
*/
namespace testsupport
{
    /** The system's own texts, as the user reads them. */
    namespace texts
    {
        inline const juce::String noResponse ("There was no response from device");
        inline const juce::String badImage ("Not a valid hex file.");
        inline const juce::String checkingDevice ("Checking device...");
        inline const juce::String erasing ("Erasing...");
        inline const juce::String programming ("Programming...");
        inline const juce::String verificationPassed ("Verification passed successfully");
    }

    //==============================================================================
    /** An extended linear address line, dataLines lines of 16 bytes from address 0, and the
        end line. The data bytes are 0x80 and above, which a frame never escapes, so that two
        lines fit in one output report. */
    inline std::string imageOfDataLines (int dataLines)
    {
        auto text = recordLine (4, 0, { 0x00, 0x00 });

        for (int i = 0; i < dataLines; ++i)
            text += recordLine (0, (uint16_t) (i * 16), Bytes (16, (uint8_t) (0x80 | i)));

        return text + recordLine (1, 0, {});
    }

    /** Ten lines (an extended address, eight data lines, the end): five program commands. */
    inline std::string smallImage() { return imageOfDataLines (8); }

    constexpr int programCommandsOfSmallImage = 5;

    /** A catalogue with the one image for bootloader versions 4.1 and 5.1, as the embedded
        set has, and nothing for any other version. */
    inline FirmwareCatalogue catalogueWith (std::string text, std::string name = "small.hex")
    {
        struct Image
        {
            std::string text, name;
        };

        auto image = std::make_shared<Image> (Image { std::move (text), std::move (name) });

        return [image] (juce::uint8 major, juce::uint8 minor)
        {
            return (major == 4 || major == 5) && minor == 1 ? FirmwareImage { image->text.data(), image->text.size(), image->name.c_str() }
                                                            : FirmwareImage {};
        };
    }

    //==============================================================================
    /*  The owner of a controller, as the wizard is: it records what it is told, and at a page
        may destroy the controller from inside that call, which the controller allows on both
        endings. It also counts what a controller must never do: call after its page, or after
        it was destroyed.
    */
    class RecordingOwner : public BootLoaderOwner
    {
    public:
        /** The wizard destroys the controller at either page; a test that looks at the
            controller after its end keeps it. */
        enum class Destroys
        {
            atEitherPage,
            never
        };

        explicit RecordingOwner (Destroys whenToDestroy = Destroys::atEitherPage) : destroys (whenToDestroy) {}

        /** A new controller, after the last one (if any) is gone; what was recorded is kept.
            It keeps the computer awake through the owner's own sleep requests. */
        void start (FirmwareCatalogue catalogue = FirmwareImages::forBootloaderVersion, UpdateLog* log = nullptr)
        {
            start (std::move (catalogue), log, ownSleepRequests);
        }

        /** The same, through sleepRequests, which must outlive the controller. */
        void start (FirmwareCatalogue catalogue, UpdateLog* log, SleepRequests& sleepRequests)
        {
            controller.reset();
            controller = std::make_unique<BootLoader> (this, std::move (catalogue), log, sleepRequests);
        }

        bool ended() const { return errorPages + finishedPages > 0; }

        /** Runs the message loop until a page is shown; false if none is within the bound. */
        bool waitForTheEnd (int timeoutMs = 60000)
        {
            return runUntil ([this] { return ended(); }, timeoutMs);
        }

        juce::String lastStatus() const { return statuses[statuses.size() - 1]; }

        void setStatusText (const juce::String& text) override
        {
            noteCall();
            statuses.add (text);
        }

        void setProgress (double value) override
        {
            noteCall();

            if (progress.isEmpty() || progress.getLast() != value)
                progress.add (value);

            if (onProgress != nullptr)
                onProgress (value);
        }

        void showErrorPage (const UpdateFailure& failure) override
        {
            noteCall();
            ++errorPages;
            failures.push_back (failure);
            pageShown (false);
        }

        void unitIdentified (const FirmwareImage& firmware) override
        {
            noteCall();
            identified.push_back (firmware);
        }

        void showFinishedPage (const FirmwareImage& firmware) override
        {
            noteCall();
            ++finishedPages;
            installed = firmware;
            pageShown (true);
        }

        /** Told of every progress call, and of a page, first thing inside its call (the
            controller is still there). */
        std::function<void (double)> onProgress;
        std::function<void (bool succeeded)> onPage;

        juce::StringArray statuses;
        juce::Array<double> progress;   // the values in order, one where several in a row are equal
        std::vector<UpdateFailure> failures;
        std::vector<FirmwareImage> identified;  // what each identification said, in order
        FirmwareImage installed;                // what the finished page was told
        int errorPages = 0, finishedPages = 0;
        int callsAfterThePage = 0, callsWithoutController = 0;

    private:
        // Outlives the controller, which may keep the computer awake through it.
        SleepRequests ownSleepRequests;

    public:
        std::unique_ptr<BootLoader> controller;

    private:
        void noteCall()
        {
            callsWithoutController += controller == nullptr ? 1 : 0;
            callsAfterThePage += ended() ? 1 : 0;
        }

        void pageShown (bool succeeded)
        {
            if (onPage != nullptr)
                onPage (succeeded);

            juce::ignoreUnused (succeeded);

            if (destroys == Destroys::atEitherPage)
                controller.reset();
        }

        const Destroys destroys;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RecordingOwner)
    };
}
