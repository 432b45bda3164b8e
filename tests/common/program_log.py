"""What the program's own log says of an update, for the tests that run the whole program.

A wall clock read through screenshots on a busy machine tells "never" from "late", no more;
how soon the program acted is its log's to say: each line begins with its local time to the
millisecond."""
import datetime

# Generous for a busy machine, yet far below the 15 s a unit that merely went quiet takes.
UNPLUG_PAGE_SECONDS = 3


def log_time(line):
    """When the program logged the line."""
    return datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f")


def check_ended_by_unplug(log, name):
    """Fails unless the log (its lines) shows an update that ended because the device went,
    with nothing sent again meanwhile, and the connection problem page soon after the reads
    failed. Returns how long after the failed reads the page was shown, in seconds."""
    def lines_with(text, start=0, end=len(log)):
        return [i for i in range(start, end) if text in log[i]]

    def first(text, after=-1):
        found = lines_with(text, after + 1)
        assert found, f"{name}: no '{text}' in the program's log" + \
                      (f" after '{log[after]}'" if after >= 0 else "") + ":\n" + "\n".join(log[-20:])
        return found[0]

    failed = first("Reads from the device fail")
    gone = first("The device is gone", failed)
    ended = first("Update failed", gone)
    page = first("Page shown: connection problem", failed)
    # Program commands' answers go unlogged: the last answer the log shows is the erase's,
    # which starts programming. A re-send since then, up to the page, is a time-out waited
    # out on the gone device, and an update that ran out of attempts says so.
    programming = lines_with("Status: Programming...", end=failed)
    assert programming, f"{name}: the device went before programming began:\n" + "\n".join(log[:failed + 1])
    waited = [log[i] for i in range(programming[-1], page) if "Re-sent" in log[i] or "No response to" in log[i]]
    assert not waited, f"{name}: the program waited out time-outs after the device went:\n" + "\n".join(waited)

    def after_failed_reads(line):
        return (log_time(log[line]) - log_time(log[failed])).total_seconds()

    seconds = after_failed_reads(page)
    print(f"{name}: by the program's log, the update ended {1000 * after_failed_reads(ended):.0f} ms and the "
          f"connection problem page showed {1000 * seconds:.0f} ms after the reads from the device failed")
    assert seconds < UNPLUG_PAGE_SECONDS, \
        f"{name}: the connection problem page {seconds:.1f} s after the reads from the device failed"
    return seconds
