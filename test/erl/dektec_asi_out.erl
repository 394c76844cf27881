%% Stub of module "dektec_asi_out": every function is replaced by the native library on load.
-module(dektec_asi_out).
-on_load(init/0).
-export([dt_attach_output/3, dt_write/2, dt_close/1]).

init() -> erlang:load_nif(tc_nif:path("asi_output_nif"), 0).

-define(NIF, erlang:nif_error(not_loaded)).
dt_attach_output(_, _, _) -> ?NIF.
dt_write(_, _) -> ?NIF.
dt_close(_) -> ?NIF.
