%% Audio encoding from raw samples: packet timing and sample counts, resampling graphs,
%% layouts beyond eight channels, and a playable ADTS stream.
-module(encoder_audio_tests).
-include_lib("eunit/include/eunit.hrl").

-import(encode_helpers, [tone/4, encode/2, encode_samples/2, tmp_path/1, ffprobe/2]).

opts(Codec, InRate, InChannels) ->
    #{codec => Codec, input_channels => InChannels, input_sample_rate => InRate, input_sample_fmt => s16,
      channels => 2, sample_rate => 48000, filter_spec => <<"aresample=48000">>, b => 128000}.

%% Blocks of Size samples with their timestamps in 1/90000.
blocks(Rate, Channels, Size, Count) ->
    [{tone(Rate, Channels, K * Size, Size), K * Size * 90000 div Rate} || K <- lists:seq(0, Count - 1)].

dts_steps(Packets) ->
    Dts = [D || {D, _} <- Packets],
    lists:usort([B - A || {A, B} <- lists:zip(lists:droplast(Dts), tl(Dts))]).

%% Each packet holds one codec frame: 1024 samples for AAC, 960 for Opus (20 ms), so the
%% packets step by that many samples in 1/90000; the tail shorter than a frame is dropped at
%% the flush.
packet_timing_test_() ->
    Cases = [{aac, 48000, 1, 1024, 10000},
             {libopus, 44100, 2, 960, 9000}],
    [{atom_to_list(Codec), fun() ->
         {ok, _, E} = avcodec:init_encoder0_nif(Codec, opts(Codec, InRate, InChannels)),
         Packets = encode_samples(E, blocks(InRate, InChannels, 1000, Total div 1000)),
         ?assertEqual([FrameSize * 90000 div 48000], dts_steps(Packets)),
         Frames = Total * 48000 div InRate div FrameSize,
         %% one packet more: the codec's priming delay, before zero
         ?assertEqual(Frames + 1, length(Packets)),
         ?assertMatch([{Dts, _} | _] when Dts < 0, Packets)
     end} || {Codec, InRate, InChannels, FrameSize, Total} <- Cases].

%% AAC packets written as ADTS frames make a stream a player reads: every frame decodes.
adts_stream_test() ->
    {ok, Config, E} = avcodec:init_encoder0_nif(aac, opts(aac, 48000, 2)),
    Packets = encode_samples(E, blocks(48000, 2, 1024, 50)),
    Path = tmp_path("tone.aac"),
    ok = file:write_file(Path, media_files:adts_stream(Config, Packets)),
    ?assertEqual(["aac,48000,2," ++ integer_to_list(length(Packets))],
                 ffprobe(Path, "-count_frames -show_entries stream=codec_name,sample_rate,channels,nb_read_frames")).

%% Sixteen planar channels, each a constant: every one arrives in its own place (layouts of
%% more than eight channels keep their planes beyond the eighth outside the frame's data array).
sixteen_channels_test() ->
    Samples = 64,
    Planes = << <<((C + 1) / 32):32/float-little>> || C <- lists:seq(0, 15), _ <- lists:seq(1, Samples) >>,
    Opts = #{codec => pcm_s16le, input_channel_layout => <<"hexadecagonal">>, input_sample_rate => 48000,
             input_sample_fmt => fltp, channel_layout => <<"hexadecagonal">>, sample_rate => 48000,
             filter_spec => <<"anull">>},
    {ok, _, E} = avcodec:init_encoder0_nif(pcm_s16le, Opts),
    {audio, Packets, #{}} = encode(E, [Planes, 0, 0, false, <<>>]),
    Interleaved = iolist_to_binary([Data || {_, Data} <- Packets]),
    Expected = << <<((C + 1) * 1024):16/little>> || _ <- lists:seq(1, Samples), C <- lists:seq(0, 15) >>,
    ?assertEqual(Expected, Interleaved).

%% input_sample_fmt u8 stands for fltp; without the option the host's samples are u8. Either
%% way the same level reaches the codec.
input_sample_fmt_test_() ->
    Opts = #{codec => pcm_s16le, input_channels => 1, input_sample_rate => 48000, channels => 1,
             sample_rate => 48000, filter_spec => <<"anull">>},
    [{Name, fun() ->
         {ok, _, E} = avcodec:init_encoder0_nif(pcm_s16le, maps:merge(Opts, Extra)),
         ?assertMatch({audio, [{_, <<16384:16/little>>}], #{}}, encode(E, [Samples, 0, 0, false, <<>>]))
     end} || {Name, Extra, Samples} <- [{"u8 is fltp", #{input_sample_fmt => u8}, <<0.5:32/float-little>>},
                                        {"absent is u8", #{}, <<192>>}]].

%% A binary gives only the whole sample frames it holds (stereo s16: 4 bytes each); one that
%% holds none is nothing to encode, not an error.
partial_sample_frame_test_() ->
    Opts = (opts(pcm_s16le, 48000, 2))#{filter_spec => <<"anull">>},
    {ok, _, E} = avcodec:init_encoder0_nif(pcm_s16le, Opts),
    Encoded = fun(Samples) ->
                      {audio, Packets, #{}} = encode(E, [Samples, 0, 0, false, <<>>]),
                      << <<D/binary>> || {_, D} <- Packets >>
              end,
    [?_assertEqual(Expected, Encoded(Samples))
     || {Samples, Expected} <- [{<<1, 0, 2, 0, 3>>, <<1, 0, 2, 0>>},
                                {<<1, 2, 3>>, <<>>},
                                {<<>>, <<>>}]].

argument_errors_test_() ->
    {ok, _, E} = avcodec:init_encoder0_nif(aac, opts(aac, 48000, 2)),
    [?_assertEqual({error, arg_1_must_be_binary}, encode(E, [[1, 2], 0, 0, false, <<>>])),
     ?_assertEqual({error, arg_2_must_be_pts}, encode(E, [<<0:32>>, undefined, 0, false, <<>>]))].
