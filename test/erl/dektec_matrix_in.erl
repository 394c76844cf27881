%% Stub of module "dektec_matrix_in": every function is replaced by the native library on load.
-module(dektec_matrix_in).
-on_load(init/0).
-export([nif_loaded/0, list0/0, attach0/2, init0/2, start0/1, stop0/1, destroy0/1,
         s337_frame_mode_unpack0/3]).

init() -> erlang:load_nif(tc_nif:path("sdi_input_nif"), 0).

-define(NIF, erlang:nif_error(not_loaded)).
nif_loaded() -> ?NIF.
list0() -> ?NIF.
attach0(_, _) -> ?NIF.
init0(_, _) -> ?NIF.
start0(_) -> ?NIF.
stop0(_) -> ?NIF.
destroy0(_) -> ?NIF.
s337_frame_mode_unpack0(_, _, _) -> ?NIF.
