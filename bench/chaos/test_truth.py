"""The fault campaign's judges on tables of cases: a judge that lets a fault by, or calls a good
run faulty, makes the whole campaign wrong."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import truth  # noqa: E402

A, B, C, D = (("zone", 1), (1, 0)), (("zone", 1), (2, 0)), (("pgm", 2), (0, 0)), (("area", 1), (4, 1))
CHANGES = [A, B, C, D]

STRETCHES = [
    # got, first change made after the tree, the stretch lasts, judged good
    ([A, B, C, D], 0, True, True),
    ([C, D], 2, True, True),  # the tree held A and B
    ([B, C, D], 2, True, True),  # B came after the tree was read, before it arrived
    ([], 4, True, True),  # every change was in the tree
    ([D], 2, True, False),  # C, made after the tree arrived, is missing
    ([A, C, D], 0, True, False),  # a gap
    ([A, B, C], 0, True, False),  # the last change never came, though the stretch lasts
    ([A, B, C], 0, False, True),  # the link ended with D in flight
    ([A, B], 2, False, True),
    ([], 0, False, True),
    ([B, C], 0, False, False),  # A, made after the tree, is missing at the start
    ([A, C], 0, False, False),  # a gap, though the link ended
    ([B, A], 0, False, False),  # out of order
    ([A, B, B, C, D], 0, True, False),  # a change twice
    ([(("zone", 9), (1, 0))], 4, False, False),  # a change the panel never made
]


@pytest.mark.parametrize("got,first_after_tree,live,good", STRETCHES)
def test_stretch(got, first_after_tree, live, good):
    fault = truth.stretch_fault(got, CHANGES, first_after_tree, live)
    assert (fault is None) == good, fault


def emulator(lines):
    """A record of an emulator that printed these lines, one a second."""
    record = truth.EmulatorRecord({("zone", 1): "Closed"})
    for index, line in enumerate(lines):
        if line.startswith("control: "):
            record.note_sent(float(index) - 0.5, line[len("control: "):].split(" -> ")[0])
    record.parse([(float(index), line) for index, line in enumerate(lines)])
    return record


def test_record_sessions_and_bounds():
    record = emulator([
        "control: zone 1 open -> ok zone 1 Opened",  # no link: in no session
        "client logged in",
        "control: zone 1 close -> ok zone 1 Closed",
        "client command: pgm 2 on -> ok pgm 2 On",
        "control: zone 1 close -> ok zone 1 Closed",  # no change
        "client dropped",
        "client logged in",
        "control: zone 1 open -> ok zone 1 Opened",
    ])
    first, second = record.sessions
    assert first.ended and not second.ended
    assert first.changes == [(("zone", 1), (2, 0)), (("pgm", 2), (0, 0))]
    # The command came after the control line before it was sent, so no earlier for sure.
    assert first.bounds == [1.5, 1.5]
    assert second.changes == [(("zone", 1), (1, 0))] and second.bounds == [6.5]
    assert second.first_after(6.0) == 0 and second.first_after(7.0) == 1
    assert record.commands == [(3.0, "pgm 2 on")]
    assert [s.stamp for s in record.session_at(5.0, 0.5)] == [1.0]
    assert [s.stamp for s in record.session_at(5.0, 1.5)] == [1.0, 6.0]


TROUBLE_LINES = [
    "control: trouble add AC loss 1-1 -> ok trouble added: AC loss 1-1",
    "control: trouble add Tamper 1-2 -> ok trouble added: Tamper 1-2",
    "control: trouble clear -> ok troubles cleared",
    "control: trouble add Défaut secteur 1-3 -> ok trouble added: Défaut secteur 1-3",
]
TROUBLES = [
    # what a server heard, judged good
    (["AC loss 1-1"], True),
    (["AC loss 1-1", "Tamper 1-2"], True),
    (["AC loss 1-1", "Tamper 1-2", "AC loss 1-1", "Tamper 1-2", "Défaut secteur 1-3"], True),
    (["Tamper 1-2"], False),  # a report starts with the list's first text
    (["Tamper 1-2", "AC loss 1-1"], False),
    (["AC loss 1-1", "Défaut secteur 1-3", "Tamper 1-2"], False),
    (["Bell absent 1-9"], False),
]


@pytest.mark.parametrize("heard,good", TROUBLES)
def test_troubles(heard, good):
    fault = truth.trouble_fault([heard], emulator(TROUBLE_LINES))
    assert (fault is None) == good, fault


def test_troubles_held_between():
    record = emulator(TROUBLE_LINES)
    assert record.troubles == ["Défaut secteur 1-3"]
    assert record.troubles_during(0.5, 1.5)
    assert not record.troubles_during(2.5, 2.9)
    assert record.troubles_during(2.5, 3.5)


def test_densest_update_lines():
    assert truth.densest_update_lines({10: 150, 15: 150, 19: 100, 30: 5}, 9) == 300
    assert truth.densest_update_lines({}, 9) == 0


READS = [
    # got, first change made after the tree, the stretch lasts, read items, judged good
    ([(("zone", 5), (2, 0)), (("zone", 6), (2, 0)), A, B, C, D], 4, True, 4, True),
    ([A, (("zone", 5), (2, 0)), B, C, D], 4, True, 4, True),  # a change came during the read
    ([(("zone", 5), (2, 0)), (("zone", 5), (2, 0)), A, B, C, D], 4, True, 4, False),
    ([(("zone", 5), (2, 0)), A, C, D], 4, True, 1, False),  # B is missing past the read
    ([(("zone", 5), (2, 0)), C, D], 2, True, 2, True),
    # A read's states only, in a stretch that a tree ended before any change was made.
    ([(("zone", 5), (2, 0)), (("pgm", 2), (1, 0))], 0, False, 4, True),
    ([(("zone", 5), (2, 0)), (("pgm", 2), (1, 0))], 0, True, 4, False),
]


@pytest.mark.parametrize("got,first_after_tree,live,read_items,good", READS)
def test_stretch_after_a_read(got, first_after_tree, live, read_items, good):
    fault = truth.stretch_fault(got, CHANGES, first_after_tree, live, read_items)
    assert (fault is None) == good, fault
