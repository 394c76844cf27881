%% Stub of the test-only module "media_fixture": test media made with libavcodec's encoders.
%% See test/media/media_fixture.cc for the functions and their options.
-module(media_fixture).
-on_load(init/0).
-export([encode_video/6, encode_audio/6, picture/5, sei_nal/1, counter_luma/1,
         decode_semiplanar/3]).

init() -> erlang:load_nif(tc_nif:path("media_fixture"), 0).

-define(NIF, erlang:nif_error(not_loaded)).
encode_video(_, _, _, _, _, _) -> ?NIF.
encode_audio(_, _, _, _, _, _) -> ?NIF.
picture(_, _, _, _, _) -> ?NIF.
sei_nal(_) -> ?NIF.
counter_luma(_) -> ?NIF.
decode_semiplanar(_, _, _) -> ?NIF.
