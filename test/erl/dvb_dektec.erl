%% Stub of module "dvb_dektec": every function is replaced by the native library on load.
-module(dvb_dektec).
-on_load(init/0).
-export([nif_loaded/0, dt_input_list0/0, dt_start_input0/1, dt_stop_input0/1,
         dt_request_read0/2, dt_input_status0/1]).

init() -> erlang:load_nif(tc_nif:path("dvb_input_nif"), 0).

-define(NIF, erlang:nif_error(not_loaded)).
nif_loaded() -> ?NIF.
dt_input_list0() -> ?NIF.
dt_start_input0(_) -> ?NIF.
dt_stop_input0(_) -> ?NIF.
dt_request_read0(_, _) -> ?NIF.
dt_input_status0(_) -> ?NIF.
