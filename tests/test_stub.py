"""The type stub installed beside the module declares everything the module exports."""

import ast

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
