%% Stub of the test-only module "nif_probe".
-module(nif_probe).
-on_load(init/0).
-export([counter_new0/1, counter_get0/1, counter_dropped0/0, destroyed0/0, read_args0/5, mutex_handoff0/0]).

init() -> erlang:load_nif(tc_nif:path("nif_probe"), 0).

-define(NIF, erlang:nif_error(not_loaded)).
counter_new0(_) -> ?NIF.
counter_get0(_) -> ?NIF.
counter_dropped0() -> ?NIF.
destroyed0() -> ?NIF.
read_args0(_, _, _, _, _) -> ?NIF.
mutex_handoff0() -> ?NIF.
