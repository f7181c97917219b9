import ast
import subprocess
import sys
from pathlib import Path

import pytest

from quenthor import labelsets


def test_imagenet_index():
    d = labelsets.imagenet_dict
    assert list(d) == list(range(1000)) and "0" not in d and 1000 not in d
    assert len(set(d.values())) == 999 and len(set(labelsets.imagenet)) == 998
    assert sum("," not in v for v in d.values()) == 508
    assert sum(v.count(",") for v in d.values()) == 860
    assert max(d, key=lambda k: len(d[k])) == 319 and len(d[319]) == 121
    assert [k for k, v in d.items() if "." in v] == [757]
    assert all(v == v.strip() and v.count(",") == v.count(", ") and ",  " not in v
               for v in d.values())
    assert all(v.isascii() and '"' not in v and "\\" not in v for v in d.values())
    assert d[0] == "tench, Tinca tinca" and d[999] == "toilet tissue, toilet paper, bathroom tissue"
    assert d[296] == "ice bear, polar bear, Ursus Maritimus, Thalarctos maritimus"
    assert [k for k, v in d.items() if v == "crane"] == [134, 517]


def test_imagenet_short_names():
    names = labelsets.imagenet
    assert len(names) == 1000
    assert all(names[k] == v.split(",")[0] for k, v in labelsets.imagenet_dict.items())
    assert (names[757], names[607], names[638], names[639]) == (
        "recreational vehicle", "jack-o'-lantern", "maillot", "maillot")
    assert labelsets.imagenette == [names[k] for k in (0, 217, 482, 491, 497, 566, 569, 571,
                                                       574, 701)]


def test_dataset_lists():
    sizes = {"mnist": 10, "beans": 3, "cats_v_dogs": 2, "hotdog": 2, "memes": 5, "food": 101,
             "cifar10": 10, "imagenette": 10, "chestx": 2, "lung_colon": 5, "human_action": 15,
             "age": 9, "seedlings": 12}
    for name, size in sizes.items():
        items = getattr(labelsets, name)
        assert type(items) is list and len(items) == size == len(set(items)), name
    assert labelsets.mnist == list(range(10))
    food = labelsets.food
    assert food[0] == "apple_pie" and food[-1] == "waffles"
    assert food.index("cheesecake") == 16 and food.index("cheese_plate") == 17
    assert food == sorted(food, key=lambda s: s.replace("_", ""))
    assert "hot dog" in labelsets.hotdog and "hot_dog" in food
    assert labelsets.chestx[0] == "PNEUMONIA" and labelsets.lung_colon[-1] == "Colon benign tissue"
    assert "Shepherds Purse" in labelsets.seedlings and labelsets.age[-1] == "70+"


def test_public_names_in_binding_order():
    public = [n for n in vars(labelsets) if not n.startswith("_")]
    assert public == ["imagenet_dict", "imagenet", "mnist", "beans", "cats_v_dogs", "hotdog",
                      "memes", "food", "cifar10", "imagenette", "chestx", "lung_colon",
                      "human_action", "age", "seedlings"]


def test_import_reads_no_file():
    code = ("import builtins, io; o = builtins.open; "
            "builtins.open = lambda *a, **k: (_ for _ in ()).throw(AssertionError(a)); "
            "io.open = builtins.open; import quenthor.labelsets as l; print(len(l.imagenet))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "1000"


EMBED_SCRIPT = Path(__file__).resolve().parents[1] / "cmake" / "embed_lines.cmake"
CMAKE = Path(sys.executable).with_name("cmake")


@pytest.mark.skipif(not CMAKE.exists(), reason="cmake is installed with the build tools")
def test_label_table_embeds_every_line_whole(tmp_path):
    labels = ["tench, Tinca tinca", "semi;colon", "a;b;;c", "[bracket;inside]", "open [",
              'say "cheese"', "back\\slash\\", "dög, ünïcode", "trailing blank "]
    source, output = tmp_path / "labels.txt", tmp_path / "labels.inc"
    source.write_bytes(("\r\n".join(labels[:3]) + "\r\n" + "\n".join(labels[3:]) + "\n").encode())
    subprocess.run([str(CMAKE), f"-DINPUT={source}", f"-DOUTPUT={output}", "-P",
                    str(EMBED_SCRIPT)], check=True, capture_output=True)
    lines = output.read_text(encoding="utf-8").splitlines()
    assert lines[0].startswith("// Generated from")
    # Each line is one C string literal and a comma; its escapes read the same in Python.
    assert [ast.literal_eval(line.removesuffix(",")) for line in lines[1:]] == labels
