%% Software decoders of module "avcodec", in a real VM, on media made by media_fixture.
-module(decoder_tests).
-include_lib("eunit/include/eunit.hrl").

-define(F, media_fixture).
-define(W, 64).
-define(H, 48).
-define(FRAME_TICKS, 3600).  % one picture at 25 fps in 1/90000

%% --- helpers -------------------------------------------------------------------------

new(Config, Codec, Opts) ->
    {ok, D} = avcodec:init_decoder0_nif(Config, Codec, Opts),
    D.

decode(D, Bin, Dts, Pts) ->
    {ref, Ref} = avcodec:decode0_nif(D, Bin, Dts, Pts),
    receive {Ref, Result} -> Result
    after 60000 -> error({no_reply, Ref})
    end.

frames(D, Bin, Dts, Pts) ->
    {ok, Frames} = decode(D, Bin, Dts, Pts),
    Frames.

flush(D) -> frames(D, <<>>, 0, 0).

%% Every packet, then a flush: all frame terms in output order.
decode_all(D, Packets) ->
    lists:append([frames(D, B, Dts, Pts) || {Pts, Dts, _Key, B} <- Packets]) ++ flush(D).

video(Codec, Pattern, Frames, Opts) ->
    {ok, Packets, Extra} = ?F:encode_video(Codec, Pattern, ?W, ?H, Frames, Opts),
    {Packets, Extra}.

%% Index of a counter picture, from the luma of its top-left block.
counter_index(<<Y, _/binary>>) -> round((Y - 16) / 16).

i420_size(W, H) -> W * H * 3 div 2.

%% {Index, Width, Height, Pts} of each raw-frame term of counter pictures.
described(Frames) ->
    [{counter_index(Data), W, H, Pts} || {yuv, Data, Pts, _Wc, W, H} <- Frames].

expected(Indices, W, H) -> [{I, W, H, I * ?FRAME_TICKS} || I <- Indices].

%% 16-bit little-endian samples of a binary.
s16(Bin) -> [S || <<S:16/little-signed>> <= Bin].

%% --- video ---------------------------------------------------------------------------

video_codecs_test_() ->
    Cases = [{"h264 length-prefixed, parameter sets in band", libx264, h264, #{}},
             {"h264, Annex B parameter sets in Config", libx264, h264, #{global_header => true}},
             {"hevc Annex B", libx265, hevc, #{format => annexb}},
             {"hevc, parameter sets in Config", libx265, hevc, #{format => annexb, global_header => true}},
             {"mpeg2", mpeg2video, mpeg2video, #{}}],
    [{Name, {timeout, 120, fun() ->
         {Packets, Extra} = video(Enc, counter, 8, EncOpts),
         D = new(Extra, Dec, #{dthreads => 2}),
         Frames = decode_all(D, Packets),
         ?assertEqual(expected(lists:seq(0, 7), ?W, ?H), described(Frames)),
         [?assertEqual(i420_size(?W, ?H), byte_size(Data)) || {yuv, Data, _, _, _, _} <- Frames]
     end}} || {Name, Enc, Dec, EncOpts} <- Cases].

%% Raw pictures come back exactly as drawn.
raw_pictures_test_() ->
    Size = <<?W:32, ?H:32>>,
    Cases = [{"v210", v210, v210, yuv422p10le, Size},
             {"r210", r210, r210, gbrp10le, Size},
             %% Tag letters come 0x20 high: "iTRP" is I420.
             {"rawvideo I420", rawvideo, rawvideo, yuv420p, <<Size/binary, 0:(24 * 8), "iTRP">>},
             {"rawvideo rgb48", rawvideo, rawvideo, rgb48le, <<Size/binary, 0:(24 * 8), "rgb48">>}],
    [{Name, fun() ->
         {Packets, _} = video(Enc, bars, 2, #{pix_fmt => Fmt}),
         D = new(Config, Dec, #{}),
         Frames = decode_all(D, Packets),
         Expected = [{yuv, ?F:picture(Fmt, bars, ?W, ?H, I), I * ?FRAME_TICKS, 0, ?W, ?H} || I <- [0, 1]],
         ?assertEqual(Expected, Frames)
     end} || {Name, Enc, Dec, Fmt, Config} <- Cases].

zero_copy_video_test() ->
    {Packets, _} = video(libx264, counter, 3, #{bframes => 0}),
    D = new(<<>>, h264, #{zerocopy => true}),
    Frames = decode_all(D, Packets),
    ?assertMatch([_, _, _], Frames),
    [?assertMatch({yuv, <<"zerocopyframe">>, _, 0, ?W, ?H}, F) || F <- Frames],
    %% A handle outlives its decoder.
    ok = avcodec:close0_nif(D),
    erlang:garbage_collect(),
    ?assertEqual(false, avcodec:close0_nif(element(2, hd(Frames)))).

%% --- size changes and flushes --------------------------------------------------------

%% The filter holds one picture back, so the old graph's last picture is drained in the reply
%% that brings the first picture of the new size.
size_change_rebuilds_graph_test_() ->
    [{"dthreads " ++ integer_to_list(T), {timeout, 60, fun() ->
         {Small, _} = video(libx264, counter, 3, #{bframes => 0}),
         {ok, Big, _} = ?F:encode_video(libx264, counter, 96, 64, 3, #{bframes => 0, first_index => 3}),
         D = new(<<>>, h264, #{filter => <<"yadif=deint=interlaced">>, dthreads => T}),
         Frames = decode_all(D, Small ++ Big),
         ?assertEqual(expected([0, 1, 2], ?W, ?H) ++ expected([3, 4, 5], 96, 64), described(Frames))
     end}} || T <- [0, 4]].

%% Pictures that change only their width or their sample aspect get a graph of their own: they
%% come out as from a decoder that started with them.
graph_follows_picture_geometry_test_() ->
    Cases = [{"width", 96, #{}, <<"crop=48:40">>},
             {"sample aspect", ?W, #{codec_opts => #{aspect => <<"2:1">>}}, <<"scale=iw*sar:ih,setsar=1">>}],
    [{Name, fun() ->
         {First, _} = video(libx264, counter, 3, #{bframes => 0}),
         {ok, Second, _} = ?F:encode_video(libx264, counter, W, ?H, 3, Opts#{bframes => 0, first_index => 3}),
         Changed = decode_all(new(<<>>, h264, #{filter => Filter}), First ++ Second),
         Fresh = decode_all(new(<<>>, h264, #{filter => Filter}), Second),
         ?assertEqual(Fresh, lists:nthtail(3, Changed))
     end} || {Name, W, Opts, Filter} <- Cases].

flush_returns_held_frames_and_decoding_goes_on_test_() ->
    [{Name, {timeout, 60, fun() ->
         {Packets, _} = video(libx264, counter, 10, #{bframes => 3}),
         D = new(<<>>, h264, Opts#{dthreads => 4}),
         Expected = expected(lists:seq(0, 9), ?W, ?H),
         ?assertEqual(Expected, described(decode_all(D, Packets))),
         %% The flush reopened the codec: the same stream decodes again in full.
         ?assertEqual(Expected, described(decode_all(D, Packets)))
     end}} || {Name, Opts} <- [{"no filter", #{}}, {"filter", #{filter => <<"null">>}}]].

%% A decoder with a filter and frame threads holds the codec's last picture itself and filters
%% it between tasks. Every reply still carries the pictures a decoder without a filter gives for
%% the same packet, and the flush the rest, across a reopen too.
held_picture_replies_test_() ->
    [{"dthreads " ++ integer_to_list(T), {timeout, 60, fun() ->
         {Packets, _} = video(libx264, counter, 12, #{bframes => 3, gop => 5}),
         Replies = fun(D) ->
                           Decoded = [pts_of(frames(D, B, Dts, Pts)) || {Pts, Dts, _, B} <- Packets],
                           Decoded ++ [pts_of(flush(D))]
                   end,
         Plain = new(<<>>, h264, #{dthreads => T}),
         Filtered = new(<<>>, h264, #{dthreads => T, filter => <<"scale=32:24">>}),
         Expected = Replies(Plain),
         ?assertEqual(lists:seq(0, 11 * ?FRAME_TICKS, ?FRAME_TICKS), lists:append(Expected)),
         ?assertEqual(Expected, Replies(Filtered)),
         ?assertEqual(Expected, Replies(Filtered))
     end}} || T <- [3, 4, 8]].

%% A graph that fails mid-stream (a crop that the smaller pictures cannot give) fails the same
%% reply as the pictures it would have carried, and the decoder goes on.
held_picture_failure_test() ->
    {ok, Big, _} = ?F:encode_video(libx264, counter, 96, 64, 4, #{bframes => 0}),
    {Small, _} = video(libx264, counter, 4, #{bframes => 0, first_index => 4}),
    Packets = Big ++ Small ++ Big,
    Plain = new(<<>>, h264, #{dthreads => 4}),
    Cropped = new(<<>>, h264, #{dthreads => 4, filter => <<"crop=80:60">>}),
    Answer = fun(Frames) when is_list(Frames) ->
                     case lists:all(fun({yuv, _, _, _, W, _}) -> W =:= 96 end, Frames) of
                         true -> {ok, pts_of(Frames)};
                         false -> {error, couldnt_decode}
                     end;
                (Error) -> Error
             end,
    Expected = [Answer(frames(Plain, B, Dts, Pts)) || {Pts, Dts, _, B} <- Packets],
    Got = [case decode(Cropped, B, Dts, Pts) of {ok, F} -> {ok, pts_of(F)}; E -> E end
           || {Pts, Dts, _, B} <- Packets],
    ?assertEqual(Expected, Got),
    ?assert(lists:member({error, couldnt_decode}, Got)).

%% A packet the codec fails while a picture is held: the error reaches the same reply as it does
%% without a filter (frame threads report it packets later), and the decoder goes on.
held_picture_codec_failure_test() ->
    {Packets, _} = video(libx264, counter, 6, #{bframes => 0}),
    {Before, After} = lists:split(3, [B || {_, _, _, B} <- Packets]),
    Stream = lists:zip(lists:seq(0, 6), Before ++ [<<0, 0, 0, 8, 16#65, 1, 2, 3, 4, 5, 6, 7>>] ++ After),
    Replies = fun(D) ->
                      [case decode(D, B, I, I * ?FRAME_TICKS) of
                           {ok, Frames} -> {ok, pts_of(Frames)};
                           Error -> Error
                       end || {I, B} <- Stream]
              end,
    Expected = Replies(new(<<>>, h264, #{dthreads => 4})),
    ?assert(lists:member({error, couldnt_decode}, Expected)),
    ?assertEqual(Expected, Replies(new(<<>>, h264, #{dthreads => 4, filter => <<"null">>}))).

%% Closing or dropping a decoder while it filters between tasks.
held_picture_close_test() ->
    {Packets, _} = video(libx264, counter, 8, #{bframes => 0}),
    Open = fun() ->
                   D = new(<<>>, h264, #{dthreads => 3, filter => <<"scale=32:24">>}),
                   [frames(D, B, Dts, Pts) || {Pts, Dts, _, B} <- Packets],
                   D
           end,
    Closed = Open(),
    ok = avcodec:close0_nif(Closed),
    ?assertEqual({error, worker_stopped}, avcodec:decode0_nif(Closed, <<>>, 0, 0)),
    _ = Open(),
    erlang:garbage_collect(),
    %% The library goes on: a new decoder decodes the whole stream.
    D = new(<<>>, h264, #{dthreads => 3, filter => <<"scale=32:24">>}),
    ?assertEqual(8, length(decode_all(D, Packets))).

pts_of(Frames) -> [Pts || {yuv, _, Pts, _, _, _} <- Frames].

%% Without codec threads a flush drains only the graph.
flush_without_threads_drains_graph_only_test() ->
    {Packets, _} = video(libx264, counter, 3, #{bframes => 0}),
    Plain = new(<<>>, h264, #{}),
    [?assertMatch([_], frames(Plain, B, Dts, Pts)) || {Pts, Dts, _, B} <- Packets],
    ?assertEqual([], flush(Plain)),
    Held = new(<<>>, h264, #{filter => <<"yadif=deint=interlaced">>}),
    [_, _] = lists:append([frames(Held, B, Dts, Pts) || {Pts, Dts, _, B} <- Packets]),
    ?assertEqual(expected([2], ?W, ?H), described(flush(Held))).

%% The reopened codec gets its Config again: raw pictures keep their size after a flush.
raw_decoding_survives_flush_test() ->
    {Packets, _} = video(v210, bars, 2, #{pix_fmt => yuv422p10le}),
    D = new(<<?W:32, ?H:32>>, v210, #{dthreads => 2}),
    [?assertMatch([{yuv, _, _, 0, ?W, ?H}, {yuv, _, _, 0, ?W, ?H}], decode_all(D, Packets)) || _ <- [1, 2]].

%% --- wall clock ----------------------------------------------------------------------

wallclock_from_sei_test_() ->
    Big = 16#F0E1D2C3B4A59687,  % above 2^63, arrives unchanged
    Marks = [{0, 16#1122334455667788}, {2, 16#0102030405060708}, {4, Big}],
    [{Name, {timeout, 60, fun() ->
         {Packets, _} = video(libx264, counter, 6, EncOpts#{wallclock => Marks}),
         D = new(<<>>, h264, DecOpts),
         Got = [{counter_index(Data), Wc} || {yuv, Data, _, Wc, _, _} <- decode_all(D, Packets)],
         ?assertEqual([{I, proplists:get_value(I, Marks, 0)} || I <- lists:seq(0, 5)], Got)
     end}} || {Name, EncOpts, DecOpts} <- [{"in order", #{bframes => 0}, #{}},
                                           {"reordered, threads", #{bframes => 3}, #{dthreads => 2}}]].

%% Only user_data_unregistered (payload type 5) carries the wall clock.
sei_of_other_payload_type_is_skipped_test() ->
    {[{Pts, Dts, _, Pkt}], _} = video(libx264, counter, 1, #{bframes => 0}),
    <<6, 5, Rest/binary>> = ?F:sei_nal(16#1122334455667788),
    Sei4 = <<6, 4, Rest/binary>>,
    D = new(<<>>, h264, #{}),
    {ok, [{yuv, _, _, Wc, _, _}]} = decode(D, <<(byte_size(Sei4)):32, Sei4/binary, Pkt/binary>>, Dts, Pts),
    ?assertEqual(0, Wc).

%% A length near 4 GiB ends the scan instead of wrapping around; the packet is refused.
bad_length_prefix_test_() ->
    {[{Pts, Dts, _, Good}], _} = video(libx264, counter, 1, #{bframes => 0}),
    Cases = [{"length past the end", <<0, 0, 0, 40, 16#67, 1, 2>>},
             {"length wraps 32 bits", <<16#FFFFFFFC:32, 0:(27 * 8)>>},
             {"four bytes", <<0, 0, 0, 0>>}],
    [{Name, fun() ->
         D = new(<<>>, h264, #{}),
         ?assertEqual({error, mp4_to_annexb}, decode(D, Bad, 0, 0)),
         %% The decoder stays usable.
         ?assertMatch({ok, [{yuv, _, Pts, _, ?W, ?H}]}, decode(D, Good, Dts, Pts))
     end} || {Name, Bad} <- Cases].

%% --- audio ---------------------------------------------------------------------------

audio(Codec, Pattern, Rate, Channels, Samples, Opts) ->
    {ok, Packets, Extra} = ?F:encode_audio(Codec, Pattern, Rate, Channels, Samples, Opts),
    {Packets, Extra}.

pcm_codecs_test_() ->
    %% {encoder, decoder name, bytes per decoded sample}
    Cases = [{pcm_alaw, pcm_alaw, 2}, {pcm_mulaw, pcm_mulaw, 2}, {pcm_s24be, pcm_s24be, 4}],
    [{atom_to_list(Dec), fun() ->
         {Packets, _} = audio(Enc, {sine, 440}, 8000, 2, 4800, #{}),
         D = new(<<2>>, Dec, #{}),
         Terms = decode_all(D, Packets),
         ?assertEqual([Pts || {Pts, _, _, _} <- Packets], [Pts || {pcm, _, Pts} <- Terms]),
         Data = << <<B/binary>> || {pcm, B, _} <- Terms >>,
         ?assertEqual(4800 * 2 * Bytes, byte_size(Data))
     end} || {Enc, Dec, Bytes} <- Cases].

alaw_carries_the_tone_test() ->
    {Packets, _} = audio(pcm_alaw, {sine, 440}, 8000, 1, 1024, #{}),
    D = new(<<1>>, pcm_alaw, #{}),
    [{pcm, Data, 0}] = decode_all(D, Packets),
    Peak = lists:max([abs(S) || S <- s16(Data)]),
    ?assert(Peak > 15000 andalso Peak < 17500).  % half of full scale

opus_test() ->
    {Packets, Extra} = audio(libopus, {sine, 440}, 48000, 2, 9600, #{}),
    D = new(Extra, opus, #{}),
    Terms = decode_all(D, Packets),
    ?assert(length(Terms) >= 9),
    [?assert(byte_size(B) > 0 andalso byte_size(B) rem 8 =:= 0) || {pcm, B, _} <- Terms].

%% Planar output: every sample of channel 0, then every sample of channel 1, and so on, also
%% past the eight planes a frame holds directly.
planar_audio_test_() ->
    [{integer_to_list(Ch) ++ " channels " ++ atom_to_list(Fmt), fun() ->
         {Packets, _} = audio(pcm_s24be, {sine, 100}, 8000, Ch, 1024, #{}),
         D = new(<<Ch>>, pcm_s24be, #{filter => <<"anull">>, sample_fmt => Fmt}),
         [{pcm, Data, 0}] = decode_all(D, Packets),
         ?assertEqual(1024 * Ch * Bytes, byte_size(Data)),
         Planes = [binary:part(Data, C * 1024 * Bytes, 1024 * Bytes) || C <- lists:seq(0, Ch - 1)],
         [check_tone(Fmt, P, C) || {P, C} <- lists:zip(Planes, lists:seq(0, Ch - 1))]
     end} || {Ch, Fmt, Bytes} <- [{2, fltp, 4}, {10, s16p, 2}]].

%% Channel C of the fixture's tone sounds at (C + 1) times its base frequency, half scale.
check_tone(Fmt, Plane, C) ->
    Samples = case Fmt of
                  fltp -> [S || <<S:32/little-float>> <= Plane];
                  s16p -> [S / 32767 || S <- s16(Plane)]
              end,
    Expected = [0.5 * math:sin(2 * math:pi() * 100 * (C + 1) * N / 8000) || N <- lists:seq(0, 1023)],
    Worst = lists:max([abs(A - B) || {A, B} <- lists:zip(Samples, Expected)]),
    ?assert(Worst < 0.001).

%% A filter's audio: the flush gives the samples it still holds (48 behind two of 1000), and the
%% channels option sets its output channel count.
audio_graph_test_() ->
    Cases = [{"flush drains the graph", 1, #{filter => <<"asetnsamples=n=1000:p=0">>}, [2000, 2000, 96]},
             {"channels", 2, #{filter => <<"anull">>, channels => 1}, [2048, 2048]}],
    [{Name, fun() ->
         {Packets, _} = audio(pcm_alaw, {sine, 440}, 8000, Ch, 2048, #{}),
         D = new(<<Ch>>, pcm_alaw, Opts),
         ?assertEqual(Sizes, [byte_size(B) || {pcm, B, _} <- decode_all(D, Packets)])
     end} || {Name, Ch, Opts, Sizes} <- Cases].

%% An audio decoder is never reopened: once a flush drained its codec (dthreads), every later
%% packet fails rather than answering nothing.
audio_after_codec_drain_fails_test() ->
    {[{Pts, Dts, _, B}], _} = audio(pcm_alaw, silence, 8000, 1, 1024, #{}),
    D = new(<<1>>, pcm_alaw, #{dthreads => 2}),
    ?assertMatch({ok, [_]}, decode(D, B, Dts, Pts)),
    _ = decode(D, <<>>, 0, 0),
    ?assertEqual({error, fail_decode}, decode(D, B, Dts, Pts)).

silence_metadata_test() ->
    {Quiet, _} = audio(pcm_alaw, silence, 8000, 1, 4096, #{}),
    {Tone, _} = audio(pcm_alaw, {sine, 440}, 8000, 1, 4096, #{}),
    Packets = Quiet ++ [{Pts + 4096, Dts + 4096, K, B} || {Pts, Dts, K, B} <- Tone],
    D = new(<<1>>, pcm_alaw, #{filter => <<"silencedetect=n=-30dB:d=0.1">>}),
    Maps = [M || {pcm, _, _, M} <- decode_all(D, Packets)],
    ?assertMatch([#{silence_start := [_ | _]}, #{silence_end := [_ | _], silence_duration := [_ | _]}], Maps),
    ?assertNot(maps:is_key(silence_end, hd(Maps))).

%% silence_start wins over silence_end; an empty silence_duration is left out.
silence_keys_test_() ->
    Add = fun(Key, Value) -> ["ametadata=mode=add:key=lavfi.silence_", Key, ":value=", Value] end,
    Cases = [{"start and end", [Add("start", "1.5"), ",", Add("end", "2.5")], #{silence_start => "1.5"}},
             {"empty duration", [Add("end", "2.5"), ",", Add("duration", "")], #{silence_end => "2.5"}}],
    [{Name, fun() ->
         {Packets, _} = audio(pcm_alaw, silence, 8000, 1, 1024, #{}),
         D = new(<<1>>, pcm_alaw, #{filter => iolist_to_binary(Spec)}),
         [{pcm, _, 0, Got}] = decode_all(D, Packets),
         ?assertEqual(Map, Got)
     end} || {Name, Spec, Map} <- Cases].

zero_copy_audio_test() ->
    {Packets, _} = audio(pcm_mulaw, {sine, 440}, 8000, 2, 2048, #{}),
    D = new(<<2>>, pcm_mulaw, #{zerocopy => true}),
    Terms = decode_all(D, Packets),
    ?assertEqual([{pcm, <<"zerocopyaframe">>, 0}, {pcm, <<"zerocopyaframe">>, 1024}], Terms).

%% --- handles, options and argument errors --------------------------------------------

handle_text_test_() ->
    Cases = [{<<>>, h264, #{}, <<"avcodec,decoder,codec=h264,src=0x0,dst=0x0">>},
             {<<?W:32, ?H:32>>, v210, #{}, <<"avcodec,decoder,codec=v210,src=64x48,dst=0x0">>},
             {<<>>, h264, #{zerocopy => true}, <<"avcodec-zero">>},
             {<<>>, h264, #{zerocopy => maybe}, <<"avcodec,decoder,codec=h264,src=0x0,dst=0x0">>},
             {<<2>>, pcm_alaw, #{}, <<"avcodec,decoder,codec=pcm_alaw,sample_fmt=s16,channel_layout=none">>},
             {<<2>>, pcm_s24be, #{zerocopy => true},
              <<"avcodec,zdecoder,codec=pcm_s24be,sample_fmt=s32,channel_layout=none">>}],
    [?_assertEqual(Text, binary:copy(new(Config, Codec, Opts))) || {Config, Codec, Opts, Text} <- Cases].

init_errors_test_() ->
    Long = list_to_atom(lists:duplicate(31, $x)),
    Cases = [{1, h264, #{}, {bad_option, config, 1}},
             {<<>>, nosuchcodec, #{}, {bad_option, codec, nosuchcodec}},
             {<<>>, Long, #{}, {bad_option, codec, Long}},
             {<<>>, {h264}, #{}, {bad_option, codec, {h264}}},
             {<<>>, h264, [], {bad_option, bad_map, []}},
             {<<>>, h264, #{dthreads => two}, {bad_option, dthreads, two}},
             {<<1, 2, 3>>, v210, #{}, {bad_option, config, <<1, 2, 3>>}},
             {<<0:56>>, r210, #{}, {bad_option, config, <<0:56>>}},
             {<<>>, pcm_alaw, #{}, {error, failed_to_open_decoder}},
             %% 0x79 0x75 0x76 0x32 gives the tag 0x59 0x55 0x56 0x12, which names no format.
             {<<?W:32, ?H:32, 0:(24 * 8), "yuv2">>, rawvideo, #{}, {error, failed_to_open_decoder}}],
    [?_assertEqual(Err, avcodec:init_decoder0_nif(Config, Codec, Opts)) || {Config, Codec, Opts, Err} <- Cases].

%% Options that cannot be read count as absent.
unreadable_options_are_ignored_test() ->
    {Packets, _} = video(libx264, counter, 1, #{bframes => 0}),
    Opts = #{filter => binary:copy(<<"x">>, 1024), pix_fmt => nosuchformat, channels => many},
    D = new(<<>>, h264, Opts),
    ?assertEqual(expected([0], ?W, ?H), described(decode_all(D, Packets))).

pix_fmt_option_converts_graph_output_test() ->
    {Packets, _} = video(libx264, counter, 1, #{bframes => 0}),
    D = new(<<>>, h264, #{filter => <<"null">>, pix_fmt => <<"yuv444p">>}),
    [{yuv, Data, 0, 0, ?W, ?H}] = decode_all(D, Packets),
    ?assertEqual(?W * ?H * 3, byte_size(Data)).

decode_argument_errors_test() ->
    D = new(<<>>, h264, #{}),
    ?assertEqual({error, arg_0_must_be_decoder}, avcodec:decode0_nif(foo, <<>>, 0, 0)),
    ?assertEqual({error, arg_0_must_be_decoder}, avcodec:decode0_nif(<<"avcodec-zero">>, <<>>, 0, 0)),
    ?assertEqual({error, arg_1_must_be_binary}, avcodec:decode0_nif(D, "bytes", 0, 0)),
    ?assertEqual({error, arg_2_must_be_int_dts}, decode(D, <<>>, 0.0, 0)),
    ?assertEqual({error, arg_3_must_be_int_pts}, decode(D, <<>>, 0, undefined)),
    ok = avcodec:close0_nif(D),
    ?assertEqual({error, worker_stopped}, avcodec:decode0_nif(D, <<>>, 0, 0)).

%% A graph that cannot be built fails the packet and is tried again with the next.
graph_failure_test_() ->
    [{"video", fun() ->
         {Packets, _} = video(libx264, counter, 2, #{bframes => 0}),
         D = new(<<>>, h264, #{filter => <<"nosuchfilter">>}),
         [?assertEqual({error, couldnt_decode}, decode(D, B, Dts, Pts)) || {Pts, Dts, _, B} <- Packets]
     end},
     {"audio", fun() ->
         {Packets, _} = audio(pcm_alaw, silence, 8000, 1, 2048, #{}),
         D = new(<<1>>, pcm_alaw, #{filter => <<"nosuchfilter">>}),
         [?assertEqual({error, fail_decode}, decode(D, B, Dts, Pts)) || {Pts, Dts, _, B} <- Packets]
     end}].
