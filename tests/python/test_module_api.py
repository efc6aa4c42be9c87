"""The module's types and argument checks. Nothing here reaches the profiler
(every call fails in the binding layer or touches only a Config or Status),
so these run in the test process itself."""

import pytest

import _qvprof

CODES = [("OK", 0), ("InvalidArgument", 1), ("Unsupported", 2), ("FailedPrecondition", 3),
         ("PermissionDenied", 4), ("Unimplemented", 5), ("InsufficientResources", 6),
         ("Failure", 7), ("EndOfData", 8)]


def test_module_surface():
    assert _qvprof.__doc__ == "This is a thin layer of python over qvprof implementation"
    members = {name: int(value) for name, value in _qvprof.ErrorCode.__members__.items()}
    assert members == dict(CODES)
    # Members belong to ErrorCode only.
    for name, _ in CODES:
        assert not hasattr(_qvprof, name)
    assert not hasattr(_qvprof.ErrorCode, "NUM_ERROR_CODES")
    # Arithmetic: integer conversion and integer comparison.
    assert int(_qvprof.ErrorCode.EndOfData) == 8
    assert _qvprof.ErrorCode.EndOfData == 8
    assert _qvprof.ErrorCode.Failure > _qvprof.ErrorCode.OK
    assert _qvprof.ErrorCode.Failure > 6


def test_status_repr_is_the_message():
    assert repr(_qvprof.Status(_qvprof.ErrorCode.OK, "OK")) == "OK"
    assert repr(_qvprof.Status(_qvprof.ErrorCode.Failure, "it broke")) == "it broke"
    # A message that is not UTF-8 fails in the representation, not earlier.
    bad = _qvprof.Status(_qvprof.ErrorCode.Failure, b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        repr(bad)
    with pytest.raises(TypeError):
        _qvprof.Status("OK", "OK")
    with pytest.raises(TypeError):
        _qvprof.Status(code=_qvprof.ErrorCode.OK, msg="OK")


def test_config_repr_and_key_order():
    c = _qvprof.Config()
    assert repr(c) == "QVPROF:\nCUDA:\nPERF:\n"
    c.profiler = {"b": "2", "a": "1"}
    c.cuda = {"x": "y"}
    c.perf = {b"raw": b"bytes"}
    assert repr(c) == "QVPROF:\n\t a : 1\n\t b : 2\nCUDA:\n\t x : y\nPERF:\n\t raw : bytes\n"
    assert list(c.profiler.items()) == [("a", "1"), ("b", "2")]


@pytest.mark.parametrize("prop", ["profiler", "cuda", "perf"])
def test_config_properties_copy_and_replace(prop):
    c = _qvprof.Config()
    setattr(c, prop, {"k": "v", "z": "1"})
    read = getattr(c, prop)
    read["k"] = "changed"
    read["new"] = "x"
    assert getattr(c, prop) == {"k": "v", "z": "1"}
    # Assigning replaces the whole map.
    setattr(c, prop, {"only": "this"})
    assert getattr(c, prop) == {"only": "this"}
    for bad in ({"k": 1}, {1: "v"}, {"k": None}, {"k": bytearray(b"v")}, [("k", "v")], "k=v"):
        with pytest.raises(TypeError):
            setattr(c, prop, bad)
    assert getattr(c, prop) == {"only": "this"}


def test_profiler_is_not_constructible():
    with pytest.raises(TypeError):
        _qvprof.QVProfiler()


@pytest.mark.parametrize("call, arg", [
    ("annotation_end", 1.0),
    ("annotation_end", 2.5),
    ("annotation_end", -1),
    ("annotation_end", 2 ** 64),
    ("annotation_end", "1"),
    ("annotation_end", None),
    ("annotation_begin", 1),
    ("annotation_begin", None),
    ("annotation_begin", bytearray(b"x")),
    ("annotation_begin", memoryview(b"x")),
    ("annotation_begin", "\ud800"),  # a lone surrogate has no UTF-8 form
])
def test_argument_type_errors(call, arg):
    with pytest.raises(TypeError):
        getattr(_qvprof, call)(arg)


def test_arguments_are_positional_only():
    with pytest.raises(TypeError):
        _qvprof.annotation_end(id=1)
    with pytest.raises(TypeError):
        _qvprof.annotation_begin(text="x")
