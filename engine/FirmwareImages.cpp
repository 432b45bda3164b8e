#include "FirmwareImages.h"
#include <BinaryData.h>

namespace FirmwareImages
{
    FirmwareImage forBootloaderVersion (juce::uint8 major, juce::uint8 minor) noexcept
    {
        // Bootloader 4.1 runs in the Kiv Compressor, 5.1 in the Orvanelle Compressor.
        if (major == 4 && minor == 1)
            return { BinaryData::QV_KivC_firmware_1_81_hex, (size_t) BinaryData::QV_KivC_firmware_1_81_hexSize, "QV_KivC_firmware_1_81.hex" };

        if (major == 5 && minor == 1)
            return { BinaryData::QV_OC_firmware_1_91_hex, (size_t) BinaryData::QV_OC_firmware_1_91_hexSize, "QV_OC_firmware_1_91.hex" };

        return {};
    }
}
