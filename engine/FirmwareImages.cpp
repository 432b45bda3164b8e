/*
 * Keeps the catalogue as one constant list and finds a unit's firmware by walking it, so a new
 * model needs only a new entry here.
 */
#include "FirmwareImages.h"
#include <BinaryData.h>

namespace FirmwareImages
{
    const std::vector<Entry>& all()
    {
        // Built on the first call. The entries only point into BinaryData, so a copied
        // FirmwareImage stays valid as long as the program runs.
        static const std::vector<Entry> catalogue {
            { 4, 1, { BinaryData::QV_KivC_firmware_1_81_hex, (size_t) BinaryData::QV_KivC_firmware_1_81_hexSize,
                      "QV_KivC_firmware_1_81.hex", "Kiv Compressor", "1.81",
                      BinaryData::QV_KivC_changelog_txt, (size_t) BinaryData::QV_KivC_changelog_txtSize } },
            { 5, 1, { BinaryData::QV_OC_firmware_1_91_hex, (size_t) BinaryData::QV_OC_firmware_1_91_hexSize,
                      "QV_OC_firmware_1_91.hex", "Orvanelle Compressor", "1.91",
                      BinaryData::QV_OC_changelog_txt, (size_t) BinaryData::QV_OC_changelog_txtSize } },
        };

        return catalogue;
    }

    FirmwareImage forBootloaderVersion (juce::uint8 major, juce::uint8 minor) noexcept
    {
        // Both numbers must match exactly: 5.1 finds the second entry, 5.2 none.
        for (const auto& entry : all())
            if (entry.bootloaderMajor == major && entry.bootloaderMinor == minor)
                return entry.firmware;

        return {};
    }
}
