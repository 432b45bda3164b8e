/*
 * Provides the program's entry point, which runs FirmwareUpdaterApplication until it quits.
 */
#include "FirmwareUpdaterApplication.h"

START_JUCE_APPLICATION (FirmwareUpdaterApplication)
