"""The line below the error page's own text that says why the update failed, by cause, as
the program writes it."""

REASONS = {
    "no-unit": "Reason: no unit was found.",
    "two-units": "Reason: more than one unit is connected; connect only the one to update.",
    "in-use": "Reason: another Tarrowind window is updating this unit.",
    "silent": "Reason: the unit did not answer.",
    "unplugged": "Reason: the unit was disconnected during the update.",
    "wrong-version": "Reason: bootloader version 4.2 has no firmware here.",
    "bad-image": "Reason: the firmware image is damaged.",
}


def where_the_log_is(log_name):
    """The start of the line below the reason: the log's file name, then its folder."""
    return f"Log: {log_name} in"


def reads_as(seen, expected):
    """Whether OCR's reading holds the text, by their letters and digits alone: OCR reads the
    punctuation of a log's file name (its underscore, its dots) as it likes."""
    def letters_and_digits(text):
        return "".join(c for c in text if c.isalnum())

    return letters_and_digits(expected) in letters_and_digits(seen)
