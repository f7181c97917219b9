"""Functions written in C++ must be indistinguishable from Python functions where
callers depend on it: printed form, names, defaults, signature, binding, errors."""
import copy
import inspect
import pickle
import types

import pytest

from quenthor import settings, utils
from quenthor.settings import Config


def py_get_labels(classes, class_list, probs=None):
    pass


def py_bound(classes, class_list, probs=None):
    return classes, class_list, probs


def test_printed_form_and_names():
    f = utils.get_labels
    text = str(f)
    assert text.startswith("<function get_labels at 0x") and text.endswith(">")
    assert text.split(" ")[1] == "get_labels" == f.__name__ == f.__qualname__
    assert f.__module__ == "quenthor.utils"
    assert Config.__init__.__qualname__ == "Config.__init__"
    assert str(Config.__init__).split(" ")[1] == "Config.__init__"
    assert f.__doc__ and isinstance(f.__doc__, str)


def test_signature_matches_python_function():
    assert inspect.signature(utils.get_labels) == inspect.signature(py_get_labels)
    assert str(inspect.signature(Config)) == (
        "(project_name, model, class_list, target_classes, samples, user_config=None, "
        "device=None, mode='pt')")


def test_defaults_are_shared_objects():
    assert utils.get_labels.__defaults__ == (None,)
    assert Config.__init__.__defaults__ == (None, None, "pt")
    assert Config.__init__.__defaults__[2] is Config.__init__.__defaults__[2]


@pytest.fixture
def reset_defaults():
    yield
    utils.get_labels.__defaults__ = (None,)


@pytest.mark.parametrize("defaults, args", [
    ((["a", "b"], None), ([1],)),
    (("unused", [1], ["a", "b"], None), ()),   # longer than the parameter list: the last ones
    (("unused", [0], ["a", "b"], None), ([1],)),
    ((), ([1], ["a", "b"])),
    (None, ([1], ["a", "b"])),
    (("unused", [1], ["a", "b"], None), (1, 2, 3, 4)),
])
def test_assigned_defaults_bind_like_python(reset_defaults, defaults, args):
    utils.get_labels.__defaults__ = py_bound.__defaults__ = defaults
    try:
        expected = py_bound(*args)
    except TypeError as error:
        with pytest.raises(TypeError) as ours:
            utils.get_labels(*args)
        assert str(ours.value) == str(error).replace("py_bound", "get_labels")
    else:
        assert utils.get_labels(*args) == utils.get_labels(*expected)


@pytest.mark.parametrize("call", [
    lambda f: f(),
    lambda f: f(1),
    lambda f: f(1, 2, 3, 4),
    lambda f: f(1, 2, classes=3),
    lambda f: f(1, [], nope=3),
    lambda f: f(1, 2, 3, probs=4),
])
def test_argument_errors_match_the_interpreter(call):
    with pytest.raises(TypeError) as ours:
        call(utils.get_labels)
    with pytest.raises(TypeError) as theirs:
        call(py_get_labels)
    assert str(ours.value) == str(theirs.value).replace("py_get_labels", "get_labels")


def test_keyword_calls_bind_like_python():
    assert utils.get_labels(class_list=["a", "b"], classes=[1]) == ["b"]
    assert utils.get_labels([[0]], ["a"], probs=None) == ["a"]


def test_binds_as_a_method_and_copies_as_a_global():
    class Holder:
        labels = utils.get_labels

    bound = Holder().labels
    assert isinstance(bound, types.MethodType) and bound.__func__ is utils.get_labels
    assert Holder.labels is utils.get_labels
    assert copy.deepcopy(utils.get_labels) is utils.get_labels
    assert pickle.loads(pickle.dumps(utils.get_labels)) is utils.get_labels


def test_module_globals_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(utils, "np", None)
    with pytest.raises(AttributeError):
        utils.normalise([1.0, 2.0])
    monkeypatch.delattr(utils, "np")
    with pytest.raises(NameError, match="name 'np' is not defined") as error:
        utils.normalise([1.0, 2.0])
    assert error.value.name == "np"


def test_runaway_recursion_raises_recursion_error():
    from quenthor import transforms

    # A composition that contains itself recurses through C++ bodies only.
    members = []
    loop = transforms.compose(members)
    members.append(loop)
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded"):
        loop(0)


def test_library_exceptions_pass_through_unchanged(tmp_path):
    class Boom(Exception):
        pass

    class BadLength:
        def __len__(self):
            raise Boom("from the caller's object")

    with pytest.raises(Boom, match="from the caller's object"):
        Config("p", None, BadLength(), None, None, {"quenth_api_key": "k"})


def test_modules_are_compiled_extensions():
    for module in (settings, utils):
        assert module.__file__.endswith(".so")
    assert sorted(n for n in vars(settings) if not n.startswith("_")) == ["Config", "json", "np"]


def test_freed_closures_release_their_type():
    import sys

    from quenthor import transforms

    kind = type(transforms.compose([]))
    before = sys.getrefcount(kind)
    for _ in range(1000):
        transforms.compose([])
    assert sys.getrefcount(kind) - before < 10
