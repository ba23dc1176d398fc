"""The type stub installed beside the module declares everything the module exports."""

import ast
import inspect

import zudarav


def stub_declarations(stub_package):
    stub = stub_package / "__init__.pyi"
    assert (stub_package / "py.typed").exists()
    tree = ast.parse(stub.read_text())
    classes = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names = set()
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    names.add(item.name)
                elif isinstance(item, ast.AnnAssign):
                    names.add(item.target.id)
            classes[node.name] = names
    return classes


def public_names(cls):
    return {n for n in vars(cls) if not n.startswith("_")}


def test_stub_declares_every_class_method_and_property(stub_package):
    declared = stub_declarations(stub_package)
    exported = [name for name in zudarav.__all__ if name != "__version__"]
    assert sorted(declared) == sorted(exported)
    for name in exported:
        missing = public_names(getattr(zudarav, name)) - declared[name]
        assert not missing, f"{name} lacks {sorted(missing)} in the stub"


def stub_parameters(function):
    """(name, kind) of each parameter a stub function declares, self left out."""
    args = function.args
    positional = [(a.arg, inspect.Parameter.POSITIONAL_ONLY) for a in args.posonlyargs]
    positional += [(a.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in args.args]
    keywords = [(a.arg, inspect.Parameter.KEYWORD_ONLY) for a in args.kwonlyargs]
    is_static = any(getattr(d, "id", None) == "staticmethod" for d in function.decorator_list)
    return positional[0 if is_static else 1:] + keywords


def is_property(function):
    return any(
        getattr(d, "id", None) == "property" or getattr(d, "attr", None) == "setter"
        for d in function.decorator_list
    )


def runtime_parameters(callable_):
    """(name, kind) of each parameter inspect reports, self left out."""
    parameters = list(inspect.signature(callable_).parameters.values())
    if parameters and parameters[0].name == "self":
        parameters = parameters[1:]
    return [(p.name, p.kind) for p in parameters]


def test_every_signature_that_help_shows_agrees_with_the_stub(stub_package):
    """Names, order and keyword-only marks of every public method and
    constructor, as inspect reads them from the docstrings."""
    tree = ast.parse((stub_package / "__init__.pyi").read_text())
    checked = []
    for node in tree.body:
        if not isinstance(node, ast.ClassDef) or node.name == "Metric":
            continue
        cls = getattr(zudarav, node.name)
        for item in node.body:
            if not isinstance(item, ast.FunctionDef) or is_property(item):
                continue
            if item.name.startswith("_") and item.name != "__init__":
                continue
            expected = stub_parameters(item)
            if item.name == "__init__":
                assert runtime_parameters(cls) == expected, node.name
                assert runtime_parameters(cls.__init__) == expected, f"{node.name}.__init__"
            else:
                assert runtime_parameters(getattr(cls, item.name)) == expected, f"{node.name}.{item.name}"
            checked.append(f"{node.name}.{item.name}")
    assert "ApproxIndex.add_batch" in checked and "FlatIndex.__init__" in checked
