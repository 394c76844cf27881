%% Stub of module "dektec_matrix_out": every function is replaced by the native library on load.
-module(dektec_matrix_out).
-on_load(init/0).
-export([nif_loaded/0, attach0/2, set_config0/2, push_video0/4, push_audio0/4, start0/1, stop0/1,
         destroy0/1, stats0/1]).

init() -> erlang:load_nif(tc_nif:path("sdi_output_nif"), 0).

-define(NIF, erlang:nif_error(not_loaded)).
nif_loaded() -> ?NIF.
attach0(_, _) -> ?NIF.
set_config0(_, _) -> ?NIF.
push_video0(_, _, _, _) -> ?NIF.
push_audio0(_, _, _, _) -> ?NIF.
start0(_) -> ?NIF.
stop0(_) -> ?NIF.
destroy0(_) -> ?NIF.
stats0(_) -> ?NIF.
