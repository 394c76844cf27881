%% Decoder handles of module "l4t2_handler" over the V4L2 stand-in: pictures, order and
%% timestamps against libavcodec's own decoder.
-module(l4t2_decoder_tests).
-include_lib("eunit/include/eunit.hrl").

-import(l4t2_helpers, [stream/5, decode/3, no_leaks/0]).

%% Same pictures in the same order with the same timestamps as the software decoder.
matches_software(Codec, Packets, W, H, Bytes) ->
    {End, Pictures} = decode(Codec, Packets, 4),
    {_, Id} = End,
    ?assertEqual({flushed, Id}, End),
    Reference = l4t2_rig:sw_decode(Codec, Packets),
    ?assertEqual(length(Packets), length(Reference)),
    ?assertEqual([Pts || {Pts, _} <- Reference], [Pts || {Pts, _, _} <- Pictures]),
    ?assertEqual([{W, H}], lists:usort([S || {_, S, _} <- Pictures])),
    %% NV12 or, for 10-bit streams, P010: 3/2 samples per pixel
    ?assertEqual([W * H * 3 div 2 * Bytes], lists:usort([byte_size(P) || {_, _, P} <- Pictures])),
    lists:foreach(fun({{_, Ref}, {_, _, Got}}) -> ?assert(Ref =:= Got) end,
                  lists:zip(Reference, Pictures)),
    no_leaks().

decode_test_() ->
    {timeout, 300,
     [{Name, fun() -> matches_software(Codec, stream(Enc, gradient, W, H, Opts), W, H, Bytes) end}
      || {Name, Codec, Enc, W, H, Bytes, Opts} <-
             [%% B-frames reorder the pictures; 120 lines are not a whole macroblock row
              {"h264 with B-frames, cropped height", h264, "libx264", 176, 120, 1,
               #{frames => 16, bframes => 2, codec_opts => #{<<"preset">> => <<"ultrafast">>}}},
              {"hevc 8-bit", hevc, "libx265", 128, 96, 1,
               #{frames => 10, codec_opts => #{<<"x265-params">> => <<"log-level=error">>}}},
              {"hevc 10-bit", hevc, "libx265", 128, 96, 2,
               #{frames => 10, pix_fmt => yuv420p10le,
                 codec_opts => #{<<"x265-params">> => <<"log-level=error">>}}},
              {"mpeg-2", mp2v, "mpeg2video", 160, 96, 1, #{frames => 10, bframes => 2}}]]}.

%% Timestamps travel through the device's seconds and microseconds unchanged.
timestamps_test() ->
    Packets = stream("libx264", counter, 64, 64, #{frames => 3, bframes => 0}),
    Big = [{Pts + 16#7FFFFFFF00, D} || {Pts, D} <- Packets],
    {{flushed, _}, Pictures} = decode(h264, Big, 4),
    ?assertEqual([P || {P, _} <- Big], [P || {P, _, _} <- Pictures]),
    no_leaks().
