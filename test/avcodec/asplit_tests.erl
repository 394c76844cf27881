%% Audio splitter of module "avcodec": multichannel audio in, one PCM term per channel out.
-module(asplit_tests).
-include_lib("eunit/include/eunit.hrl").

-define(F, media_fixture).

%% --- helpers -------------------------------------------------------------------------

%% Any software decoder handle serves as the splitter's decoder option.
decoder() -> decoder(<<2>>, pcm_alaw, #{}).

decoder(Config, Codec, Opts) ->
    {ok, D} = avcodec:init_decoder0_nif(Config, Codec, Opts),
    D.

opts(Filter, Channels, Rate, Fmt) ->
    #{filter => Filter, channels => Channels, sample_rate => Rate, sample_fmt => Fmt, decoder => decoder()}.

splitter(Filter, Channels, Rate, Fmt) ->
    {ok, S} = avcodec:init_asplitter0_nif(opts(Filter, Channels, Rate, Fmt)),
    S.

%% Labels joining the filter text's outputs to the sinks: "[out0][out1]...".
outs(N) -> lists:append(["[out" ++ integer_to_list(I) ++ "]" || I <- lists:seq(0, N - 1)]).

channelsplit(Layout, N) -> "channelsplit=channel_layout=" ++ Layout ++ outs(N).

await(Ref) ->
    receive {Ref, Result} -> Result
    after 60000 -> error({no_reply, Ref})
    end.

split(S, Audio, Pts) ->
    {ref, Ref} = avcodec:asplit0_nif(S, Audio, Pts),
    await(Ref).

decode(D, Bin, Pts) ->
    {ref, Ref} = avcodec:decode0_nif(D, Bin, Pts, Pts),
    {ok, Terms} = await(Ref),
    Terms.

%% Interleaved samples of Bytes each: channel C alone.
channel(Bin, Channels, Bytes, C) ->
    Frame = Channels * Bytes,
    << <<(binary:part(F, C * Bytes, Bytes))/binary>> || <<F:Frame/binary>> <= Bin >>.

s16(Samples) -> << <<S:16/little-signed>> || S <- Samples >>.

%% --- raw binaries --------------------------------------------------------------------

%% 1024 stereo s16 samples: the right channel's terms come first, the left channel's last, each
%% with its own samples and the host's timestamp as it was given. Bytes beyond the last whole
%% sample are ignored.
stereo_binary_test_() ->
    L = [N * 7 || N <- lists:seq(0, 1023)],
    R = [-N * 3 || N <- lists:seq(0, 1023)],
    Bin = << <<A:16/little-signed, B:16/little-signed>> || {A, B} <- lists:zip(L, R) >>,
    4096 = byte_size(Bin),
    [{Name, fun() ->
         S = splitter(channelsplit("stereo", 2), 2, 48000, "s16"),
         ?assertEqual({ok, [{1, {pcm, s16(R), 4800}}, {0, {pcm, s16(L), 4800}}]}, split(S, Input, 4800))
     end} || {Name, Input} <- [{"whole samples", Bin}, {"3 bytes over", <<Bin/binary, 1, 2, 3>>}]].

%% Consecutive calls keep their own timestamps, in 1/sample rate, untouched by the graph.
timestamps_pass_through_test() ->
    S = splitter(channelsplit("stereo", 2), 2, 44100, "s16"),
    Block = binary:copy(<<1:16, 2:16>>, 441),
    [?assertMatch({ok, [{1, {pcm, _, Pts}}, {0, {pcm, _, Pts}}]}, split(S, Block, Pts))
     || Pts <- [0, 441, 882, 123456789]].

%% Planar audio with more channels than a frame holds planes directly: each plane reaches its
%% own sink.
ten_planar_channels_test() ->
    Ch = 10,
    Spec = "asplit=" ++ integer_to_list(Ch)
        ++ lists:append(["[s" ++ integer_to_list(I) ++ "]" || I <- lists:seq(0, Ch - 1)])
        ++ lists:append([";[s" ++ integer_to_list(I) ++ "]pan=mono|c0=c" ++ integer_to_list(I)
                         ++ "[out" ++ integer_to_list(I) ++ "]" || I <- lists:seq(0, Ch - 1)]),
    S = splitter(Spec, Ch, 8000, "s16p"),
    Planes = [s16([C * 100 + N || N <- lists:seq(0, 255)]) || C <- lists:seq(0, Ch - 1)],
    {ok, List} = split(S, iolist_to_binary(Planes), 0),
    ?assertEqual(lists:reverse(lists:zip(lists:seq(0, Ch - 1), [{pcm, P, 0} || P <- Planes])), List).

%% --- decoded audio -------------------------------------------------------------------

%% A 5.1 or 7.1 decode split by channelsplit: every channel's samples as the decoder gave them
%% interleaved, with the decoder's timestamps.
decoded_channels_test_() ->
    [{Layout, {timeout, 60, fun() ->
         {ok, Packets, _} = ?F:encode_audio(pcm_s24be, {sine, 100}, 8000, Ch, 1024, #{}),
         D = decoder(<<Ch>>, pcm_s24be, #{}),
         S = splitter(channelsplit(Layout, Ch), Ch, 8000, "s32"),
         [{Pts, _, _, Packet} | _] = Packets,
         [{pcm, Interleaved, DecPts}] = decode(D, Packet, Pts),
         {ok, List} = split(S, Interleaved, DecPts),
         Expected = [{C, {pcm, channel(Interleaved, Ch, 4, C), DecPts}} || C <- lists:seq(Ch - 1, 0, -1)],
         ?assertEqual(Expected, List)
     end}} || {Layout, Ch} <- [{"5.1", 6}, {"7.1", 8}]].

%% Zero-copy handles in give zero-copy handles out, one per channel, with the frame's own
%% timestamp (the Pts argument is not read) and the channel's samples behind each.
zero_copy_handles_test() ->
    {ok, [{Pts, _, _, Packet} | _], _} = ?F:encode_audio(pcm_alaw, {sine, 440}, 8000, 2, 1024, #{}),
    [{pcm, Copied, Pts}] = decode(decoder(<<2>>, pcm_alaw, #{}), Packet, Pts),
    [{pcm, Handle, Pts}] = decode(decoder(<<2>>, pcm_alaw, #{zerocopy => true}), Packet, Pts),
    S = splitter(channelsplit("stereo", 2), 2, 8000, "s16"),
    {ok, [{1, {pcm, R, Pts}}, {0, {pcm, L, Pts}}]} = split(S, Handle, not_read),
    ?assertEqual(<<"zerocopyaframe">>, binary:copy(L)),
    ?assertEqual([channel(Copied, 2, 2, C) || C <- [0, 1]], [samples_behind(H) || H <- [L, R]]).

%% The samples behind a mono s16 handle at 8000 Hz, read back through a PCM encoder.
samples_behind(Handle) ->
    {ok, _, E} = avcodec:init_encoder0_nif(pcm_s16le, #{codec => pcm_s16le, input_channels => 1, input_sample_rate => 8000,
                                                       input_sample_fmt => s16, channels => 1, sample_rate => 8000,
                                                       filter_spec => <<"anull">>}),
    {ref, Ref} = avcodec:encode0_nif(E, Handle, 0, 0, false, <<>>),
    {audio, Packets, #{}} = await(Ref),
    << <<Data/binary>> || {_, Data} <- Packets >>.

%% --- errors --------------------------------------------------------------------------

init_option_errors_test_() ->
    Good = opts(channelsplit("stereo", 2), 2, 48000, "s16"),
    Cases = [{not_a_map, [], {error, {bad_map, 980}}},
             {no_filter, maps:remove(filter, Good), {bad_option, filter, undefined}},
             {no_channels, maps:remove(channels, Good), {bad_option, channels, undefined}},
             {channels_not_int, Good#{channels => two}, {bad_option, channels, two}},
             {zero_channels, Good#{channels => 0}, {bad_option, channels, 0}},
             {too_many_channels, Good#{channels => 65}, {bad_option, channels, 65}},
             {no_rate, maps:remove(sample_rate, Good), {bad_option, sample_rate, undefined}},
             {no_format, maps:remove(sample_fmt, Good), {bad_option, sample_fmt, undefined}},
             {unknown_format, Good#{sample_fmt => <<"s17">>}, {bad_option, sample_fmt, <<"s17">>}},
             {no_decoder, maps:remove(decoder, Good), {bad_option, decoder, undefined}},
             {decoder_not_handle, Good#{decoder => foo}, {bad_option, decoder, foo}},
             {bad_spec, Good#{filter => "nosuchfilter[out0][out1]"}, {error, {avfilter_graph_parse_ptr, 1095}}},
             %% The second sink stays unconnected.
             {sink_left_over, Good#{filter => "pan=mono|c0=c0[out0]"}, {error, {avfilter_graph_config, 1099}}},
             {zero_rate, Good#{sample_rate => 0}, {error, {avfilter_graph_create_filter, 1035}}}],
    [{atom_to_list(Name), ?_assertEqual(Expected, avcodec:init_asplitter0_nif(Opts))}
     || {Name, Opts, Expected} <- Cases].

%% A failing split answers its step and leaves the splitter working.
split_errors_test_() ->
    Mono = decoder(<<1>>, pcm_alaw, #{zerocopy => true}),
    [{pcm, MonoHandle, _}] = decode(Mono, binary:copy(<<16#d5>>, 64), 0),
    Cases = [{not_binary, audio, 0, {error, {arg_1_must_be_binary, 894}}},
             {float_pts, binary:copy(<<0>>, 64), 1.0, {error, {arg_2_must_be_pts, 927}}},
             {empty_binary, <<>>, 0, {error, {av_samples_fill_arrays, 922}}},
             {short_of_one_sample, <<1, 2, 3>>, 0, {error, {av_samples_fill_arrays, 922}}},
             {handle_of_other_layout, MonoHandle, 0, {error, {av_buffersrc_add_frame_flags, 933}}}],
    [{atom_to_list(Name), fun() ->
         S = splitter(channelsplit("stereo", 2), 2, 8000, "s16"),
         ?assertEqual(Expected, split(S, Audio, Pts)),
         ?assertMatch({ok, [{1, _}, {0, _}]}, split(S, binary:copy(<<0>>, 64), 0))
     end} || {Name, Audio, Pts, Expected} <- Cases].

not_a_splitter_is_badarg_test_() ->
    [?_assertError(badarg, avcodec:asplit0_nif(H, <<0:32>>, 0)) || H <- [foo, <<"filter">>, decoder()]].

handle_text_test() ->
    S = splitter(channelsplit("stereo", 2), 2, 48000, "s16"),
    ?assertEqual(<<"filter channelsplit=channel_layout=stereo[out0][out1],out_channels=2">>, binary:copy(S)).

close_stops_the_worker_test() ->
    S = splitter(channelsplit("stereo", 2), 2, 48000, "s16"),
    ?assertEqual(ok, avcodec:close0_nif(S)),
    ?assertEqual({error, worker_stopped}, avcodec:asplit0_nif(S, <<0:32>>, 0)).
