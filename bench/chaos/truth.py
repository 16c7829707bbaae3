"""The fault campaign's records and judges: what an emulator did, read from its lines, and the
rules that a server's stream, its trouble texts, the commands and the log must keep. No process
or socket here, so that each rule can be tried on a table of cases (test_truth.py).
"""
import bisect
import re

AREAS, ZONES, PGMS = (1, 2), (1, 2, 3, 4, 5, 6), (1, 2)
STATUS_ITEM = re.compile(r"(Area|Zone|PGM)(\d+)=(.*?)(?= (?:Area|Zone|PGM)\d+=|;)")
CHANGE_LINE = re.compile(r"^(?:control|client command): .*-> ok (area|zone|pgm) (\d+) (.+)$")
CONTROL_LINE = re.compile(r"^control: (.*?) -> ")
TROUBLE_ADDED = re.compile(r"^control: trouble add .* -> ok trouble added: (.*)$")
TROUBLES_CLEARED = "-> ok troubles cleared"
SESSION_START = "client logged in"
SESSION_END = re.compile(r"^client (dropped|disconnected|link closed|closed)")
COMMAND_LINE = re.compile(r"^client command: (.*?) ?-> ")
# The service's log: a command carried out or failed, a drop with its count, and a server's
# command for a panel it did not log in for.
DONE_LINE = re.compile(r"Paradox: (area|pgm) \d+ setup (Arm|Disarm|On|Off)$")
FAILED_LINE = re.compile(r"Paradox: can't set status on (area|pgm)$")
DROPPED_LINE = re.compile(r"Paradox: (\d+) command\(s\) for panel (\d+) dropped: (.+)$")
FOREIGN_LINE = re.compile(r"control for panel (\d+) dropped: the server logged in for panel (\d+)$")
UPDATE_LINE = re.compile(r"^(\d\d)-(\d\d)-(\d{4}) (\d\d):(\d\d):(\d\d) send update panel_id (\d+),")


def mapped(kind, words):
    """(state, arm) that the service shows for an object with these status words."""
    multi = "," in words
    if kind == "pgm":
        return (0 if words == "On" else 1), 0
    arm = 0
    if multi and kind == "area":
        arm = 2 if "Sleep Armed" in words else 1 if "Armed" in words else 0
    elif multi and kind == "zone" and "Bypassed" in words:
        arm = 4
    for word, state in (("Opened", 1), ("Closed", 2), ("Alarm", 3), ("Trouble", 6)):
        if word in words:
            return state, arm
    if "Bypassed" in words and "Armed" not in words or "Ready" in words:
        return 4, arm
    if kind == "area" and "Armed" in words:
        return 4, arm
    return 7, arm


def status_words(status_answer):
    """{(kind, number): words} from an emulator's status answer."""
    return {(kind.lower(), int(n)): words for kind, n, words in STATUS_ITEM.findall(status_answer)}


def emulator_view(status_answer):
    """{(kind, number): (state, arm)} from an emulator's status answer."""
    return {key: mapped(key[0], words) for key, words in status_words(status_answer).items()}


class Session:
    """One link of the service's library with the emulator, from its login to its end."""

    def __init__(self, stamp):
        self.stamp, self.ended = stamp, False
        self.changes = []  # (key, (state, arm)) in the order the emulator made them
        self.bounds = []  # for each change, a time it certainly came after (see EmulatorRecord)

    def first_after(self, when):
        """The index of the first change certainly made after `when`."""
        return bisect.bisect_right(self.bounds, when)


class EmulatorRecord:
    """What one emulator did, from its stamped lines and the control lines sent to it.

    A line's stamp is when the campaign read it, later than the event. A change's bound is the
    time the campaign sent the last control line that the emulator wrote before it: the change
    came after that line arrived, so after that time for sure, however late lines are read."""

    def __init__(self, words_at_start):
        self.words = dict(words_at_start)
        self.sessions = []
        self.troubles = []  # the list now
        self.trouble_states = []  # (bound, stamp, tuple) after each change of the list
        self.texts, self.firsts, self.after = set(), set(), {}
        self.commands = []  # (stamp, text) of the servers' commands that reached the panel
        self.sent = []  # (time, line) of the control lines, in the order they were sent
        self.parsed = 0
        self.matched = 0  # control lines of `sent` matched to lines of the emulator
        self.bound = 0.0

    def note_sent(self, when, line):
        self.sent.append((when, line))

    def parse(self, lines):
        while self.parsed < len(lines):
            stamp, line = lines[self.parsed]
            self.parsed += 1
            self._parse_line(stamp, line)

    def _parse_line(self, stamp, line):
        control = CONTROL_LINE.match(line)
        if control:
            self._match_sent(control[1])
        if line == SESSION_START:
            self.sessions.append(Session(stamp))
        elif SESSION_END.match(line) and self.sessions:
            self.sessions[-1].ended = True
        command = COMMAND_LINE.match(line)
        if command:
            self.commands.append((stamp, command[1]))
        self._note_change(line)
        self._note_trouble(stamp, line)

    def _match_sent(self, text):
        for index in range(self.matched, len(self.sent)):
            if self.sent[index][1] == text:
                self.bound, self.matched = self.sent[index][0], index + 1
                return

    def _note_change(self, line):
        match = CHANGE_LINE.match(line)
        if not match:
            return
        key = (match[1], int(match[2]))
        if self.words.get(key) == match[3]:
            return  # a command that left the object as it was
        self.words[key] = match[3]
        if self.sessions and not self.sessions[-1].ended:
            session = self.sessions[-1]
            session.changes.append((key, mapped(match[1], match[3])))
            session.bounds.append(self.bound)

    def _note_trouble(self, stamp, line):
        added = TROUBLE_ADDED.match(line)
        if added:
            text = added[1]
            if self.troubles:
                self.after[self.troubles[-1]] = text
            else:
                self.firsts.add(text)
            self.troubles.append(text)
            self.texts.add(text)
        elif line.endswith(TROUBLES_CLEARED) and line.startswith("control: trouble clear"):
            self.troubles = []
        else:
            return
        self.trouble_states.append((self.bound, stamp, tuple(self.troubles)))

    def session_at(self, stamp, slack):
        """The sessions that may have been the link when a server read something at `stamp`:
        the last one that started before it, and one that started within `slack` after it."""
        starts = [s.stamp for s in self.sessions]
        index = bisect.bisect_right(starts, stamp + slack)
        return [s for s in self.sessions[max(0, index - 2):index]]

    def troubles_during(self, start, end):
        """Whether the panel held any trouble at some time between two stamps."""
        held = False
        for _, stamp, troubles in self.trouble_states:
            if stamp > end:
                break
            if stamp >= start and troubles:
                return True
            held = bool(troubles)
        return held


def stretch_fault(got, changes, first_after_tree, live, read_items=0):
    """What is wrong with a server's updates between its tree (or the link's return) and its
    next tree or link status: None when they are changes[j:m] of the link's changes, one after
    the other, with j <= first_after_tree (no change made after the tree arrived is left out at
    the start) and m == len(changes) when the stretch lasts (none left out at the end). A stretch
    that ended may lack an end: changes in flight when a link ends are lost with it. Among the
    first `read_items` updates, states that a read of the panel found may stand beside the
    changes, one per object at most."""
    if not live and not got:
        return None
    heads = {item for item in got[:read_items + 1]}
    last_start = min(first_after_tree, len(changes))
    starts = [j for j in range(last_start + 1) if j == last_start or changes[j] in heads]
    if any(embeds(got, changes, j, live, read_items) for j in starts):
        return None
    return describe_stretch(got, changes, first_after_tree, live)


def embeds(got, changes, start, live, read_items):
    """Whether `got` is changes[start:m] with, among its first read_items, states of distinct
    objects put in between; m is the end of the changes when `live`."""
    pending, seen = [(0, start, frozenset())], set()
    while pending:
        index, at, read = pending.pop()
        if index >= read_items or index == len(got):
            rest = got[index:]
            if changes[at:at + len(rest)] == rest and (not live or at + len(rest) == len(changes)):
                return True
            continue
        if (index, at, read) in seen:
            continue
        seen.add((index, at, read))
        if got[index][0] not in read:
            pending.append((index + 1, at, read | {got[index][0]}))
        if at < len(changes) and got[index] == changes[at]:
            pending.append((index + 1, at + 1, read))
    return False


def describe_stretch(got, changes, first_after_tree, live):
    required = changes[first_after_tree:]
    missing = first_missing(required, got)
    where = "" if missing is None else \
        f"change #{first_after_tree + missing} {required[missing]} (made after the tree) is missing; "
    return (f"{where}{len(changes)} changes on the link, {len(got)} updates after the tree"
            f"{' (the stretch lasts)' if live else ''}; updates {got[-8:]}; changes {changes[-8:]}")


def first_missing(expected, got):
    """The index of the first expected item that `got` does not hold in order."""
    it = iter(got)
    for index, item in enumerate(expected):
        if not any(item == seen for seen in it):
            return index
    return None


def trouble_fault(received, record):
    """What is wrong with the trouble texts a server received, as runs of consecutive trouble
    frames: None when each text was added at the panel, each run starts with the first text of a
    list and each next text is the one added after the one before it (a report is the panel's
    whole list in order; two reports may follow each other)."""
    for run in received:
        for index, text in enumerate(run):
            if text not in record.texts:
                return f"'{text}' was never a trouble of the panel"
            if index == 0 or record.after.get(run[index - 1]) != text:
                if text not in record.firsts:
                    previous = run[index - 1] if index else "nothing"
                    return f"'{text}' follows {previous}, not the text added before it"
    return None


def log_stamp(match):
    """Seconds of a log line's stamp (day, month, year, hours, minutes, seconds), comparable
    within one run."""
    day, month, year, hours, minutes, seconds = (int(match[i]) for i in range(1, 7))
    return ((year * 12 + month) * 31 + day) * 86400 + hours * 3600 + minutes * 60 + seconds


def densest_update_lines(seconds_counts, span):
    """The most state-change lines of one panel written within `span` consecutive seconds."""
    best = 0
    for start in seconds_counts:
        best = max(best, sum(seconds_counts.get(start + d, 0) for d in range(span)))
    return best
