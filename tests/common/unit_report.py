"""The simulated unit's report (the file TARROWIND_SIM_REPORT names): its counters and its
flash. The unit writes it whole (a new file renamed over the old), so a reader never sees
half of one."""


def read_report(path):
    """({counter: value as text}, {address: byte} of the flash) of the report at path."""
    values, flash, in_flash = {}, {}, False
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line == "[flash]":
                in_flash = True
            elif in_flash and line:
                address, data = line.split()
                for i in range(0, len(data), 2):
                    flash[int(address, 16) + i // 2] = int(data[i:i + 2], 16)
            elif "=" in line:
                key, value = line.split("=", 1)
                values[key] = value
    return values, flash
