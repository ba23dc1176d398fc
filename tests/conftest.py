"""Fixtures shared by the module tests."""

import pathlib

import pytest

import zudarav


@pytest.fixture(scope="session")
def stub_package():
    """The stub-only package that type checkers read, beside the extension
    module wherever it was installed or built."""
    return pathlib.Path(zudarav.__file__).with_name("zudarav-stubs")
