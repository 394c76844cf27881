%% init_encoder0_nif: option records, their errors and the forms of the call.
-module(encoder_setup_tests).
-include_lib("eunit/include/eunit.hrl").

video() ->
    #{codec => libx264, size => #{width => 160, height => 120, in_width => 320, in_height => 240},
      filter_spec => <<"scale=160:120">>, b => 300000, fps => #{num => 25, den => 1}}.

audio() ->
    #{codec => aac, input_channels => 2, input_sample_rate => 48000, input_sample_fmt => s16,
      channels => 2, sample_rate => 48000, filter_spec => <<"anull">>, b => 128000}.

option_errors_test_() ->
    V = video(),
    A = audio(),
    Cases =
        [%% video: required keys, readers, codec and graph
         {libx264, maps:remove(b, V), {bad_option, b, undefined}},
         {libx264, maps:remove(codec, V), {bad_option, codec, undefined}},
         {libx264, maps:remove(size, V), {bad_option, size, undefined}},
         {libx264, maps:remove(filter_spec, V), {bad_option, filter_spec, undefined}},
         {libx264, V#{fps => #{num => 25, den => 0}}, {bad_option, fps, bad_value}},
         {libx264, V#{bframes => two}, {bad_option, bframes, two}},
         {libx264, V#{input_pix_fmt => {nv12}}, {bad_option, string, {nv12}}},
         {libx264, V#{qp_range => #{qpmini => 10, qpmaxi => x}}, {bad_option, qpmaxi, x}},
         {libx264, V#{extra => #{preset => {1}}}, {preset, {1}}},
         {libx264, V#{extra => not_a_map}, bad_map},
         {libx264, [not_a_map], {error, bad_map_opts}},
         {libx264, V#{size => #{width => 0, height => 120}}, {error, width_height_must_be_positive}},
         {libx264, V#{profile => <<"no_such_profile">>}, {error, failed_open_codec}},
         {libx264, V#{filter_spec => <<"no_such_filter">>}, {error, fail_to_open_video_graph}},
         {no_such_codec, V, {bad_option, codec, no_such_codec}},
         {lists:duplicate(40, $x), V, {bad_option, codec, lists:duplicate(40, $x)}},
         %% audio
         {aac, maps:remove(channels, A), {bad_option, channel_layout, channels}},
         {aac, maps:remove(input_channels, A), {bad_option, input_channel_layout, channels}},
         {aac, A#{input_channel_layout => <<"no such layout">>}, {bad_option, input_channel_layout, undefined}},
         {aac, A#{channel_layout => <<"no such layout">>}, {bad_option, channel_layout, undefined}},
         {aac, A#{input_sample_fmt => no_such_format}, {bad_option, input_sample_fmt, no_such_format}},
         {aac, A#{sample_rate => high}, {bad_option, sample_rate, high}},
         {aac, maps:remove(filter_spec, A), {error, fail_audio_graph}},
         {aac, A#{filter_spec => <<"no_such_filter">>}, {error, fail_audio_graph}},
         {aac, [not_a_map], {error, bad_map_opts}}],
    [{lists:flatten(io_lib:format("~p", [Expected])),
      ?_assertEqual(Expected, avcodec:init_encoder0_nif(Codec, Opts))}
     || {Codec, Opts, Expected} <- Cases].

init_forms_test() ->
    {ok, Config, H} = avcodec:init_encoder0_nif(libx264, video()),
    ?assertEqual(<<"avencoder_libx264">>, H),
    ?assertMatch(<<0, 0, 0, 1, _/binary>>, Config),  % H.264 parameter sets, Annex B
    ?assertMatch({ok, _, <<"avencoder_libx264">>}, avcodec:init_encoder0_nif(<<"libx264">>, video(), undefined)),
    ?assertEqual({bad_option, decoder, H}, avcodec:init_encoder0_nif(libx264, video(), H)),
    ?assertEqual({bad_option, decoder, self()}, avcodec:init_encoder0_nif(libx264, video(), self())).

%% Option sets that reach the codec's open options: each opens.
opens_test_() ->
    V = video(),
    Cases =
        [{libx264, V#{input_pix_fmt => v210}},
         {libx264, V#{input_pix_fmt => nv12, open_gop => yes, interlace => true, gop => 50,
                      qp_range => #{qpmini => 10, qpmaxi => 40}, refs => 2, subme => 3,
                      level => <<"4.1">>, preset => veryfast, profile => high}},
         {libx265, V#{codec => libx265, bframes => 2}},
         {libx265, V#{codec => libx265, level => <<"5.1">>, preset => ultrafast}},
         {libx265, V#{codec => libx265, gop => 25, bf => 0, level => 4}},
         {mpeg2video, V#{codec => mpeg2video}},
         {mjpeg, V#{codec => mjpeg}},
         {libx264, V#{filter_spec => <<>>}},
         {mp2, (audio())#{codec => mp2}},
         {libopus, (audio())#{codec => libopus}},
         {ac3, (audio())#{codec => ac3, input_sample_fmt => u8}},
         {pcm_s24be, (audio())#{codec => pcm_s24be, channel_layout => <<"5.1">>}}],
    [{atom_to_list(Codec), ?_assertMatch({ok, _, _}, avcodec:init_encoder0_nif(Codec, Opts))}
     || {Codec, Opts} <- Cases].

%% The Config of an audio encoder is its AudioSpecificConfig: AAC-LC, 48 kHz, stereo.
audio_config_test() ->
    ?assertMatch({ok, <<2:5, 3:4, 2:4, _/bitstring>>, <<"avencoder_aac">>}, avcodec:init_encoder0_nif(aac, audio())).
