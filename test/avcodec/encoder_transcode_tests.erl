%% Decoded frames into encoders: zero-copy handles from the decoders, graph rebuilds when
%% their size or sample format changes, and the pixel format taken from a decoder.
-module(encoder_transcode_tests).
-include_lib("eunit/include/eunit.hrl").

-import(encode_helpers, [yuv420/3, tone/4, await/1, encode/2, encode_pictures/2, ffprobe/2, tmp_path/1]).

-define(PERIOD, 3600).

video_opts(Codec, {W, H}, {InW, InH}) ->
    #{codec => Codec, size => #{width => W, height => H, in_width => InW, in_height => InH},
      filter_spec => iolist_to_binary(io_lib:format("scale=~B:~B", [W, H])), b => 300000,
      fps => #{num => 25, den => 1}}.

%% An H.264 stream of N pictures of this size made by the library's encoder: its Config and
%% its packets {Dts, Pts, Data}, pictures numbered from First.
h264_source({W, H}, First, N) ->
    {ok, Config, E} = avcodec:init_encoder0_nif(libx264, (video_opts(libx264, {W, H}, {W, H}))#{
                                                             filter_spec => <<>>, bframes => 2, preset => veryfast}),
    Packets = encode_pictures(E, [{yuv420(W, H, I), I * ?PERIOD, false} || I <- lists:seq(First, First + N - 1)]),
    {Config, [{Dts, Pts, Data} || {ok, _, Dts, Pts, _, Data} <- Packets]}.

%% Decoded pictures as zero-copy handles, in output order.
decode_all(Dec, Packets) ->
    Frames = lists:append([begin {ok, F} = await(avcodec:decode0_nif(Dec, Data, Dts, Pts)), F end
                           || {Dts, Pts, Data} <- Packets]),
    {ok, Held} = await(avcodec:decode0_nif(Dec, <<>>, 0, 0)),
    Frames ++ Held.

zero_copy_pictures({Config, Packets}) ->
    {ok, Dec} = avcodec:init_decoder0_nif(Config, h264, #{zerocopy => true, dthreads => 2}),
    decode_all(Dec, Packets).

%% H.264 at 320x240 decoded, then encoded at 160x120 to H.264 and to HEVC with B-frames and
%% keyframes at the asked pictures; the streams read back through the demuxer.
transcode_test_() ->
    [{atom_to_list(Codec), {timeout, 120, fun() ->
         Frames = zero_copy_pictures(h264_source({320, 240}, 0, 24)),
         ?assertEqual(24, length(Frames)),
         {ok, Config, E} = avcodec:init_encoder0_nif(Codec, maps:merge(
                                 (video_opts(Codec, {160, 120}, {320, 240}))#{bframes => 2}, Extra)),
         Calls = [encode(E, [Handle, Pts, Wc, lists:member(Pts, [6 * ?PERIOD, 17 * ?PERIOD]), <<>>])
                  || {yuv, Handle, Pts, Wc, 320, 240} <- Frames],
         {ok, Rest} = avcodec:flush_encoder0_nif(E),
         Packets = lists:append([P || {ok, P, #{}} <- Calls]) ++ Rest,
         ?assertEqual([0, 6 * ?PERIOD, 17 * ?PERIOD], lists:sort([Pts || {ok, keyframe, _, Pts, _, _} <- Packets])),
         ?assert(lists:any(fun({ok, _, Dts, Pts, _, _}) -> Dts < Pts end, Packets)),
         encode_helpers:demuxer_check("transcode_" ++ atom_to_list(Codec), Kind, Config, Packets, {160, 120})
     end}} || {Codec, Kind, Extra} <- [{libx264, h264, #{preset => veryfast}},
                                       {libx265, hevc, #{preset => ultrafast}}]].

%% Pictures of a new size (or only a new height) rebuild the graph: the reply says so, the
%% pictures still in the old graph are encoded first, and later pictures of that size cause no
%% further rebuild.
resize_reconfigures_test_() ->
    [{lists:flatten(io_lib:format("~Bx~B", [W, H])), {timeout, 60, fun() -> resize_check({W, H}) end}}
     || {W, H} <- [{256, 144}, {320, 144}]].

resize_check(NewSize) ->
    Old = zero_copy_pictures(h264_source({320, 240}, 0, 6)),
    New = zero_copy_pictures(h264_source(NewSize, 6, 6)),
    %% yadif holds one picture back; the codec holds none
    {ok, _, E} = avcodec:init_encoder0_nif(libx264, (video_opts(libx264, {160, 120}, {320, 240}))#{
        filter_spec => <<"yadif=0:-1:1,scale=160:120">>, bframes => 0, preset => ultrafast,
        extra => #{tune => zerolatency}}),
    Call = fun({yuv, Handle, Pts, Wc, _, _}) -> encode(E, [Handle, Pts, Wc, false, <<>>]) end,
    [{ok, _, #{}} = Call(F) || F <- Old],
    [First | Later] = New,
    {ok, AtResize, Info} = Call(First),
    ?assertEqual(#{reconfigure => 1}, Info),
    ?assertEqual([5 * ?PERIOD], [Pts || {ok, _, _, Pts, _, _} <- AtResize]),
    [?assertMatch({ok, [_], #{}}, Call(F)) || F <- Later],
    ?assertMatch({ok, [_]}, avcodec:flush_encoder0_nif(E)).

%% A zero-copy picture leaves its source's captions behind: an encoder writes only the captions
%% the host gives with the picture.
captions_stay_with_their_source_test() ->
    Cc = <<16#FC, 16#94, 16#20>>,
    Plain = (video_opts(libx264, {320, 240}, {320, 240}))#{filter_spec => <<>>, preset => ultrafast},
    {ok, SourceConfig, Source} = avcodec:init_encoder0_nif(libx264, Plain),
    Captioned = [encode(Source, [yuv420(320, 240, I), I * ?PERIOD, 0, false, Cc]) || I <- lists:seq(0, 3)],
    {ok, SourceRest} = avcodec:flush_encoder0_nif(Source),
    SourcePackets = lists:append([P || {ok, P, _} <- Captioned]) ++ SourceRest,
    ?assert(has_captions("captioned_source.ts", SourceConfig, SourcePackets)),

    Frames = zero_copy_pictures({SourceConfig, [{Dts, Pts, Data} || {ok, _, Dts, Pts, _, Data} <- SourcePackets]}),
    {ok, Config, E} = avcodec:init_encoder0_nif(libx264, Plain),
    Out = lists:append([P || {yuv, H, Pts, _, _, _} <- Frames, {ok, P, _} <- [encode(E, [H, Pts, 0, false, <<>>])]]),
    {ok, Rest} = avcodec:flush_encoder0_nif(E),
    ?assertEqual(4, length(Out ++ Rest)),
    ?assertNot(has_captions("uncaptioned_transcode.ts", Config, Out ++ Rest)).

has_captions(Name, Config, Packets) ->
    Path = tmp_path(Name),
    ok = ts_file:write(Path, h264, Config, Packets),
    lists:member("ATSC A53 Part 4 Closed Captions", ffprobe(Path, "-f mpegts -show_entries frame_side_data=side_data_type")).

%% The decoder's output format becomes the encoder's when the decoder is named at set-up.
pixel_format_from_decoder_test_() ->
    {Config, Packets} = h264_source({320, 240}, 0, 4),
    Cases = [{"decoder named", #{pix_fmt => yuv422p, filter => <<"null">>}, true, "yuv422p"},
             {"decoder not named", #{pix_fmt => yuv422p, filter => <<"null">>}, false, "yuv420p"}],
    [{Name, fun() ->
         {ok, Dec} = avcodec:init_decoder0_nif(Config, h264, DecOpts#{zerocopy => true}),
         Frames = decode_all(Dec, Packets),
         Opts = (video_opts(libx264, {320, 240}, {320, 240}))#{preset => ultrafast},
         {ok, EncConfig, E} = case Named of
                                  true -> avcodec:init_encoder0_nif(libx264, Opts, Dec);
                                  false -> avcodec:init_encoder0_nif(libx264, Opts)
                              end,
         Out = lists:append([P || {yuv, H, Pts, _, _, _} <- Frames, {ok, P, _} <- [encode(E, [H, Pts, 0, false, <<>>])]]),
         {ok, Rest} = avcodec:flush_encoder0_nif(E),
         Path = tmp_path("pix_fmt_" ++ Expected ++ ".ts"),
         ok = ts_file:write(Path, h264, EncConfig, Out ++ Rest),
         ?assertEqual([Expected], lists:usort(ffprobe(Path, "-f mpegts -show_entries stream=pix_fmt")))
     end} || {Name, DecOpts, Named, Expected} <- Cases].

%% MP2 at 44100 Hz decoded into an AAC encoder set up for 48000 Hz: the first handle rebuilds
%% the graph for its format, also when only the rate differs, and raw samples after it are read
%% in that format.
audio_format_change_test_() ->
    [{Name, fun() ->
         Pcm = mp2_handles(),
         {ok, _, E} = avcodec:init_encoder0_nif(aac, #{codec => aac, input_channels => Channels, input_sample_rate => 48000,
                                                       input_sample_fmt => Fmt, channels => 2, sample_rate => 48000,
                                                       filter_spec => <<"aresample=48000">>}),
         [{audio, _, Info} | Others] = [encode(E, [H, Pts, 0, false, <<>>]) || {pcm, H, Pts} <- Pcm],
         ?assertEqual(#{reconfigure => 1}, Info),
         ?assertEqual([#{}], lists:usort([I || {audio, _, I} <- Others])),
         %% 1152 samples of the handles' format (stereo s16 planes): 4608 bytes
         Last = 10 * 1152 * 90000 div 44100,
         ?assertMatch({audio, _, #{}}, encode(E, [binary:copy(<<0>>, 4608), Last, 0, false, <<>>])),
         {ok, Rest} = avcodec:flush_encoder0_nif(E),
         ?assertMatch([_ | _], Rest)
     end} || {Name, Channels, Fmt} <- [{"rate, channels and format", 1, s16}, {"rate alone", 2, s16p}]].

%% A handle the filter cannot take (mono into a graph that maps FR): the rebuild fails, and the
%% encoder, left without a graph, refuses what follows.
audio_graph_rebuild_failure_test() ->
    [{pcm, H, Pts} | _] = mp2_handles(1),
    {ok, _, E} = avcodec:init_encoder0_nif(mp2, #{codec => mp2, input_channels => 2, input_sample_rate => 44100,
                                                  input_sample_fmt => s16p, channels => 2, sample_rate => 44100,
                                                  filter_spec => <<"channelmap=map=FR-FL|FL-FR">>}),
    ?assertEqual({error, init_graph}, encode(E, [H, Pts, 0, false, <<>>])),
    ?assertEqual({error, inval_audio_context}, encode(E, [binary:copy(<<0>>, 4608), Pts, 0, false, <<>>])).

mp2_handles() -> mp2_handles(2).

%% Ten MP2 frames of a 44100 Hz tone, decoded into zero-copy sample handles (s16 planes).
mp2_handles(Channels) ->
    {ok, _, Mp2} = avcodec:init_encoder0_nif(mp2, #{codec => mp2, input_channels => Channels, input_sample_rate => 44100,
                                                    input_sample_fmt => s16, channels => Channels, sample_rate => 44100,
                                                    filter_spec => <<"anull">>}),
    Source = encode_helpers:encode_samples(Mp2, [{tone(44100, Channels, K * 1152, 1152), K * 1152 * 90000 div 44100}
                                                 || K <- lists:seq(0, 9)]),
    {ok, Dec} = avcodec:init_decoder0_nif(<<>>, mp2, #{zerocopy => true}),
    Pcm = lists:append([begin {ok, F} = await(avcodec:decode0_nif(Dec, D, Dts, Dts)), F end || {Dts, D} <- Source]),
    ?assertMatch([{pcm, _, _} | _], Pcm),
    Pcm.

%% A handle of the other kind: pictures into an audio encoder are skipped; samples into a video
%% encoder are refused before they reach its graph, which keeps working.
handle_of_the_other_kind_test() ->
    [{yuv, Picture, _, _, _, _} | _] = zero_copy_pictures(h264_source({320, 240}, 0, 2)),
    {ok, _, Mp2} = avcodec:init_encoder0_nif(mp2, #{codec => mp2, input_channels => 2, input_sample_rate => 48000,
                                                    input_sample_fmt => s16, channels => 2, sample_rate => 48000,
                                                    filter_spec => <<"anull">>}),
    ?assertEqual({audio, [], #{skip_frame => 1}}, encode(Mp2, [Picture, 0, 0, false, <<>>])),
    [Packet | _] = encode_helpers:encode_samples(Mp2, [{tone(48000, 2, 0, 1152), 0}]),
    {ok, Dec} = avcodec:init_decoder0_nif(<<>>, mp2, #{zerocopy => true}),
    {ok, [{pcm, Samples, _} | _]} = await(avcodec:decode0_nif(Dec, element(2, Packet), 0, 0)),
    {ok, _, Video} = avcodec:init_encoder0_nif(libx264, (video_opts(libx264, {160, 120}, {320, 240}))#{preset => ultrafast}),
    ?assertEqual({error, arg_1_must_be_binary}, encode(Video, [Samples, 0, 0, false, <<>>])),
    ?assertMatch({ok, _, #{}}, encode(Video, [Picture, 0, 0, false, <<>>])).
