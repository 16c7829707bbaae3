"""Each platform interface has one source file per operating system, of the same name, and every
other source file there is a helper with a header of its own beside it."""
from pathlib import Path

PLATFORM = Path(__file__).resolve().parents[2] / "paradox/platform"
SYSTEMS = ("posix", "windows")


def test_each_interface_has_one_file_per_system():
    interfaces = sorted(header.stem for header in PLATFORM.glob("*.hpp"))
    for system in SYSTEMS:
        missing = [name for name in interfaces if not (PLATFORM / system / f"{name}.cpp").is_file()]
        assert missing == [], f"{system}/ lacks the files of {missing}"


def test_every_other_file_is_a_helper_with_its_own_header():
    interfaces = {header.stem for header in PLATFORM.glob("*.hpp")}
    for system in SYSTEMS:
        folder = PLATFORM / system
        strays = [source.name for source in sorted(folder.glob("*.cpp"))
                  if source.stem not in interfaces and not (folder / f"{source.stem}.hpp").is_file()]
        assert strays == [], f"{system}/ has files that belong to no interface: {strays}"
