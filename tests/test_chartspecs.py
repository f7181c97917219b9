"""Chart text of chartspecs: exact Vega-Lite documents and the graph rows."""

import collections
import json

import numpy as np
import pytest

from quenthor import chartspecs

SCHEMA = "https://vega.github.io/schema/vega-lite/v5.json"


def rows():
    return [
        {"output_class": "cat", "target_class": "cat", "logits": 2.5, "probs": 0.75,
         "entanglement": 1.0, "orig_logits": 0.5, "output_ix": 0, "target_ix": 0},
        {"output_class": "dog", "target_class": "cat", "logits": -1.0, "probs": 0.25,
         "entanglement": -0.25, "orig_logits": 0.0, "output_ix": 1, "target_ix": 0},
    ]


def nominal(f):
    return {"field": f, "type": "nominal"}


def quantitative(f):
    return {"field": f, "type": "quantitative"}


TOOLTIP = [nominal("target_class"), nominal("output_class"), quantitative("entanglement")]
TICKS = {"x": nominal("target_class"), "y": quantitative("entanglement"),
         "color": nominal("output_class"), "tooltip": TOOLTIP}
GRID = {"y": nominal("output_class"), "x": nominal("target_class")}
HEAT = {"scale": {"domainMid": 0, "scheme": "viridis"}, "field": "entanglement",
        "type": "quantitative", "title": "Entanglement", "legend": {"direction": "vertical"}}
TEXT = {"mark": "text", "encoding": {
    "text": {"field": "entanglement", "type": "quantitative", "format": ".1f"},
    "color": {"condition": {"test": "datum['entanglement'] > 0", "value": "black"},
              "value": "white"}}}
MATRIX_CONFIG = {"axis": {"grid": True, "tickBand": "extent"}, "text": {"fontSize": 8}}


def head(values):
    return {"$schema": SCHEMA, "title": "Prototype Entanglement", "data": {"values": values}}


def expected_chart(values):
    return {**head(values), "config": {"tick": {"thickness": 2}}, "mark": "tick",
            "encoding": TICKS}


def expected_matrix(values):
    return {**head(values), "encoding": GRID,
            "layer": [{"mark": "rect", "encoding": {"color": HEAT}}, TEXT],
            "config": MATRIX_CONFIG}


def expected_both(values):
    return {**head(values), "config": {"tick": {"thickness": 2}, **MATRIX_CONFIG},
            "concat": [{"mark": "tick", "encoding": TICKS},
                       {"encoding": GRID,
                        "layer": [{"mark": "rect",
                                   "encoding": {"tooltip": TOOLTIP, "color": HEAT}}, TEXT]}]}


BUILDERS = [
    (chartspecs.entanglement_chart, expected_chart),
    (chartspecs.entanglement_matrix, expected_matrix),
    (chartspecs.entanglement_chart_and_matrix, expected_both),
]
builders = pytest.mark.parametrize("build, expected", BUILDERS,
                                   ids=["chart", "matrix", "chart_and_matrix"])


def test_module_surface():
    namespace = {}
    exec("from quenthor.chartspecs import *", namespace)
    assert set(namespace) - {"__builtins__"} == {
        "json", "entanglement_chart", "entanglement_matrix",
        "entanglement_chart_and_matrix", "entanglement_graph"}
    assert namespace["json"] is json


@builders
@pytest.mark.parametrize("values", [rows(), []], ids=["rows", "empty"])
def test_documents_are_exact_json_text(build, expected, values):
    text = build(values)
    # Key order, separators and number forms are those of json.dumps with defaults.
    assert text == json.dumps(expected(values))
    assert "\n" not in text


@builders
def test_rows_are_embedded_whole_and_left_unchanged(build, expected):
    values = rows() + [{"entanglement": float("nan"), "target_class": "Ça",
                        "output_class": "犬", "extra": [1, None, True]}]
    before = json.dumps(values)
    text = build(values)
    assert build(values=values) == text == build(values)
    assert json.dumps(values) == before
    embedded = json.loads(text)["data"]["values"]
    assert [list(r) for r in embedded] == [list(r) for r in values]
    assert text.isascii()
    assert '"entanglement": NaN, "target_class": "\\u00c7a", "output_class": "\\u72ac"' in text


@builders
@pytest.mark.parametrize("cell, error", [
    (np.int64(3), TypeError), ({1, 2}, TypeError), ("cycle", ValueError)])
def test_unencodable_rows_raise_and_change_nothing(build, expected, cell, error):
    values = rows()
    if cell == "cycle":
        cell = values
    values[1]["logits"] = cell
    with pytest.raises(error):
        build(values)
    assert len(values) == 2 and values[1]["logits"] is cell


@builders
@pytest.mark.parametrize("args, kwargs", [((), {}), (([], []), {}), ((), {"rows": []})])
def test_call_shape_errors(build, expected, args, kwargs):
    with pytest.raises(TypeError):
        build(*args, **kwargs)


def test_serialiser_is_the_module_json_at_call_time(monkeypatch):
    seen = []

    class FakeJson:
        @staticmethod
        def dumps(document):
            seen.append(document)
            return "text"

    monkeypatch.setattr(chartspecs, "json", FakeJson)
    values = rows()
    assert chartspecs.entanglement_chart(values) == "text"
    assert chartspecs.entanglement_graph(values) == "text"
    assert seen[0]["data"]["values"] is values and seen[1] is values


# --- graph rows ---------------------------------------------------------------


def test_graph_blanks_self_links_and_appends_root_row():
    values = rows()
    values.append({"target_class": "Cat", "output_class": "cat", "entanglement": 0.5,
                   "late_key": 1})
    text = chartspecs.entanglement_graph(values)
    assert [r["target_class"] for r in values[:3]] == ["", "cat", "Cat"]
    # The root row has the first row's keys, in its order, read after the blanking.
    root = values[3]
    assert list(root) == list(rows()[0]) and set(root.values()) == {None}
    assert list(values[0]) == list(rows()[0])
    assert text == json.dumps(values)


def test_graph_of_one_row_and_a_second_call():
    values = [{"target_class": "a", "output_class": "b"}]
    first = chartspecs.entanglement_graph(values)
    assert first == ('[{"target_class": "a", "output_class": "b"}, '
                     '{"target_class": null, "output_class": null}]')
    # The earlier root row compares None == None and is blanked like any row.
    second = chartspecs.entanglement_graph(values)
    assert values[1] == {"target_class": "", "output_class": None}
    assert len(values) == 3 and second == json.dumps(values)


def test_graph_compares_like_python_equality():
    nan = float("nan")
    values = [{"target_class": nan, "output_class": nan},
              collections.OrderedDict(target_class=1, output_class=1.0)]
    chartspecs.entanglement_graph(values)
    assert values[0]["target_class"] is nan  # NaN != NaN, even the same object
    assert values[1]["target_class"] == ""


def test_graph_failures():
    empty = []
    with pytest.raises(IndexError):
        chartspecs.entanglement_graph(empty)
    assert empty == []

    values = [{"target_class": "a", "output_class": "a"}, {"output_class": "b"}]
    with pytest.raises(KeyError, match="target_class"):
        chartspecs.entanglement_graph(values)
    assert values == [{"target_class": "", "output_class": "a"}, {"output_class": "b"}]

    frozen = ({"target_class": "a", "output_class": "a"},)
    with pytest.raises(AttributeError, match="append"):
        chartspecs.entanglement_graph(frozen)
    assert frozen[0]["target_class"] == ""

    unencodable = [{"target_class": "a", "output_class": "b", "logits": np.float32(1)}]
    with pytest.raises(TypeError):
        chartspecs.entanglement_graph(unencodable)
    assert len(unencodable) == 2 and unencodable[1]["logits"] is None

    with pytest.raises(TypeError):
        chartspecs.entanglement_graph(5)
    with pytest.raises(TypeError):
        chartspecs.entanglement_graph()
    assert chartspecs.entanglement_graph(vega_json=[{"target_class": 1, "output_class": 2}])
