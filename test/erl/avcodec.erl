%% Stub of module "avcodec": every function is replaced by the native library on load.
-module(avcodec).
-on_load(init/0).
-export([nif_loaded/0, set_loglevel0/1, enable_ffmpeg_logs0/1, set_logger_pid0/1,
         init_decoder0_nif/3, init_encoder0_nif/2, init_encoder0_nif/3, init_asplitter0_nif/1,
         decode0_nif/4, encode0_nif/6, asplit0_nif/3, flush_encoder0_nif/1,
         draw_char0_nif/6, draw_mask0_nif/8, set_logo_bin0/6, remove_logo_bin0/5,
         set_burn0/2, burn_text0/3, close0_nif/1]).

init() -> erlang:load_nif(tc_nif:path("sw_transcoder"), 0).

-define(NIF, erlang:nif_error(not_loaded)).
nif_loaded() -> ?NIF.
set_loglevel0(_) -> ?NIF.
enable_ffmpeg_logs0(_) -> ?NIF.
set_logger_pid0(_) -> ?NIF.
init_decoder0_nif(_, _, _) -> ?NIF.
init_encoder0_nif(_, _) -> ?NIF.
init_encoder0_nif(_, _, _) -> ?NIF.
init_asplitter0_nif(_) -> ?NIF.
decode0_nif(_, _, _, _) -> ?NIF.
encode0_nif(_, _, _, _, _, _) -> ?NIF.
asplit0_nif(_, _, _) -> ?NIF.
flush_encoder0_nif(_) -> ?NIF.
draw_char0_nif(_, _, _, _, _, _) -> ?NIF.
draw_mask0_nif(_, _, _, _, _, _, _, _) -> ?NIF.
set_logo_bin0(_, _, _, _, _, _) -> ?NIF.
remove_logo_bin0(_, _, _, _, _) -> ?NIF.
set_burn0(_, _) -> ?NIF.
burn_text0(_, _, _) -> ?NIF.
close0_nif(_) -> ?NIF.
