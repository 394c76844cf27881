%% Test-only control of the card kit stand-in's SDI side (native module "sdi_rig").
-module(sdi_rig).
-on_load(init/0).
-export([keep_frames/3, take_frames/2, output_stats/2, wait_published/4, reset/0, set_signal/3,
         inject_frame_status/4, inspect_row/2]).

init() -> erlang:load_nif(tc_nif:path("sdi_rig"), 0).

-define(NIF, erlang:nif_error(not_loaded)).
keep_frames(_, _, _) -> ?NIF.
take_frames(_, _) -> ?NIF.
output_stats(_, _) -> ?NIF.
wait_published(_, _, _, _) -> ?NIF.
reset() -> ?NIF.
set_signal(_, _, _) -> ?NIF.
inject_frame_status(_, _, _, _) -> ?NIF.
inspect_row(_, _) -> ?NIF.
