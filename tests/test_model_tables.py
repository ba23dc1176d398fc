"""Every index class against a dictionary model, written once as a table over
the classes: random writes of the kinds a class takes, each refused or stored
as the model says, then the stored rows and the k nearest compared with the
model's."""

import dataclasses

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from reference import brute_force
from zudarav import ApproxIndex, FlatIndex, Metric


@dataclasses.dataclass(frozen=True)
class Kind:
    cls: type
    writes: tuple  # the writes drawn, in the order hypothesis shrinks towards
    ids: int  # ids are drawn from 0 .. ids
    steps: int  # at most this many writes
    metrics: tuple
    k: int  # k is drawn from 1 .. k
    search: dict = dataclasses.field(default_factory=dict)
    tombstones: bool = False  # removals and replacements are counted until compact


KINDS = [
    Kind(FlatIndex, ("add", "remove", "batch"), ids=30, steps=40, metrics=(Metric.L2, Metric.DOT), k=12),
    # No batches and at most 30 slots with M = 16: every layer search reaches
    # every node, so a wide beam answers exactly.
    Kind(
        ApproxIndex, ("add", "upsert", "remove", "compact"), ids=12, steps=30, metrics=(Metric.L2,), k=15,
        search={"ef_search": 100}, tombstones=True,
    ),
]

VECTOR = st.lists(st.integers(-3, 3), min_size=3, max_size=3)


def writes(kind):
    ids = st.integers(0, kind.ids)
    drawn = {
        "add": st.tuples(st.just("add"), ids, VECTOR),
        "upsert": st.tuples(st.just("upsert"), ids, VECTOR),
        "remove": st.tuples(st.just("remove"), ids),
        "compact": st.tuples(st.just("compact")),
        "batch": st.tuples(st.just("batch"), st.lists(ids, max_size=5), st.lists(VECTOR, min_size=5, max_size=5)),
    }
    return st.lists(st.one_of(*(drawn[name] for name in kind.writes)), max_size=kind.steps)


@pytest.mark.parametrize("kind", KINDS, ids=lambda kind: kind.cls.__name__)
def test_matches_a_dictionary_model(kind):
    # The strategies depend on the class, so each class gets its own @given
    # and its own budget of examples.
    @settings(max_examples=150, deadline=None)
    @given(
        ops=writes(kind), metric=st.sampled_from(kind.metrics), query=VECTOR, k=st.integers(1, kind.k)
    )
    def check(ops, metric, query, k):
        index, model, tombstones = kind.cls(3, metric=metric), {}, 0
        for op, *args in ops:
            if op == "add":
                id_, vector = args
                if id_ in model:
                    with pytest.raises(ValueError, match=f"^duplicate id: {id_}$"):
                        index.add(id_, vector)
                else:
                    index.add(id_, vector)
                    model[id_] = vector
            elif op == "upsert":
                id_, vector = args
                tombstones += id_ in model
                index.upsert(id_, vector)
                model[id_] = vector
            elif op == "remove":
                (id_,) = args
                if id_ in model:
                    index.remove(id_)
                    del model[id_]
                    tombstones += 1
                else:
                    with pytest.raises(KeyError):
                        index.remove(id_)
            elif op == "compact":
                index.compact()
                tombstones = 0
            else:
                ids, rows = args
                rows = rows[: len(ids)]
                if len(set(ids)) == len(ids) and not set(ids) & model.keys():
                    index.add_batch(ids, rows)
                    model.update(zip(ids, rows))
                else:
                    with pytest.raises(ValueError, match="^duplicate id: "):
                        index.add_batch(ids, rows)
        assert len(index) == len(model)
        if kind.tombstones:
            assert index.tombstones == tombstones
        for id_, vector in model.items():
            assert index.get(id_) == vector
        assert index.search(query, k, **kind.search) == brute_force(list(model.values()), list(model), query, k, metric)

    check()
