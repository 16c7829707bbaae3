"""The include order of the service's folders holds, and the check notices a backwards include."""
import shutil
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import include_order  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]


def test_the_tree_keeps_the_order():
    assert include_order.violations(ROOT) == []


def test_a_planted_backwards_include_is_found(tmp_path):
    for base in include_order.SCANNED:
        shutil.copytree(ROOT / base, tmp_path / base)
    model_source = tmp_path / "paradox/model/panel_model.cpp"
    model_source.write_text('#include "paradox/server/broadcast.hpp"\n' + model_source.read_text())
    found = include_order.violations(tmp_path)
    assert found == ['paradox/model/panel_model.cpp: includes "paradox/server/broadcast.hpp" '
                     '(paradox/model may not use paradox/server)']


def test_a_file_outside_the_table_is_found(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "paradox/extra").mkdir(parents=True)
    (tmp_path / "paradox/extra/stray.cpp").write_text("// nothing\n")
    assert include_order.violations(tmp_path) == ["paradox/extra/stray.cpp: lies in no folder of the table"]
