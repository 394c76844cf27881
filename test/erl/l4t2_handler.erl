%% Stub of module "l4t2_handler": every function is replaced by the native library on load.
-module(l4t2_handler).
-on_load(init/0).
-export([allocate_buffers0/3, configure_decoder_input0/3, configure_encoder0/7, free_buffers0/2,
         init_handle0/4, release_handle0/1, init_blur0/3, nif_loaded0/0, init_encoder_core0/3,
         push_dec_frame0/3, push_enc_frame0/5, release_buffer0/2, release_buffer_fd0/2,
         set_enabled0/3, set_parameter0/2, transform0/2, buffer_to_fd/1, init_fake_decoder0/0,
         configure_fake_decoder0/4, set_logo0/9, scale_logo0/4, remove_logo0/3,
         init_yadif0/1, call_yadif0/3, release_yadif0/2]).

init() -> erlang:load_nif(tc_nif:path("jetson_transcoder"), 0).

-define(NIF, erlang:nif_error(not_loaded)).
allocate_buffers0(_, _, _) -> ?NIF.
configure_decoder_input0(_, _, _) -> ?NIF.
configure_encoder0(_, _, _, _, _, _, _) -> ?NIF.
free_buffers0(_, _) -> ?NIF.
init_handle0(_, _, _, _) -> ?NIF.
release_handle0(_) -> ?NIF.
init_blur0(_, _, _) -> ?NIF.
nif_loaded0() -> ?NIF.
init_encoder_core0(_, _, _) -> ?NIF.
push_dec_frame0(_, _, _) -> ?NIF.
push_enc_frame0(_, _, _, _, _) -> ?NIF.
release_buffer0(_, _) -> ?NIF.
release_buffer_fd0(_, _) -> ?NIF.
set_enabled0(_, _, _) -> ?NIF.
set_parameter0(_, _) -> ?NIF.
transform0(_, _) -> ?NIF.
buffer_to_fd(_) -> ?NIF.
init_fake_decoder0() -> ?NIF.
configure_fake_decoder0(_, _, _, _) -> ?NIF.
set_logo0(_, _, _, _, _, _, _, _, _) -> ?NIF.
scale_logo0(_, _, _, _) -> ?NIF.
remove_logo0(_, _, _) -> ?NIF.
init_yadif0(_) -> ?NIF.
call_yadif0(_, _, _) -> ?NIF.
release_yadif0(_, _) -> ?NIF.
