#pragma once

#include <functional>
#include <string>

namespace simunit
{

/** The file through which a test steers the unit of a program it started (the file that
    TARROWIND_SIM_CONTROL names): the test appends lines, such as "open", and a thread of
    the unit hands each whole line on, once, in order. A plain file rather than a pipe, so
    that it works the same under wine; it is looked at every few milliseconds.

    The thread runs for the rest of the process, as the unit itself lives on.
*/
class UnitControlFile
{
public:
    static void watch (std::string path, std::function<void (const std::string& line)> handleLine);
};

} // namespace simunit
