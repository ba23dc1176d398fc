"""The local Ray instance the sharded index tests share: started once per
test session, on first use, and shut down at its end. Each test file skips
itself when Ray is not installed."""

import os

import pytest

RAY_MISSING = "zudarav_ray needs Ray: pip install '.[ray]'"


@pytest.fixture(scope="session")
def ray_session():
    ray = pytest.importorskip("ray", reason=RAY_MISSING)
    # Nothing leaves the machine: no usage report.
    os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    yield ray
    ray.shutdown()


@pytest.fixture
def await_death(ray_session):
    """Returns once a call to a shard actor fails, and fails the test when
    a thousand calls succeed (ray.kill returns before the actor is gone)."""
    ray = ray_session

    def wait(actor):
        with pytest.raises(ray.exceptions.RayActorError):
            for _ in range(1000):
                ray.get(actor.has_index.remote())

    return wait


@pytest.fixture
def kill_shard(ray_session, await_death):
    """Kills a shard actor and returns once it is gone."""

    def kill(actor):
        ray_session.kill(actor)
        await_death(actor)

    return kill
