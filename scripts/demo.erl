%% The main job: a real transcode through module avcodec inside this VM.
%%
%% The source is made by the library's own encoders (moving colour bars at 1920x1080 in
%% H.264 and a 440 Hz tone in MP2), or is the H.264 Annex B file the user names. It is decoded,
%% scaled to 1280x720 and encoded again to H.264 and AAC, and written as an .h264 and an ADTS
%% .aac stream, with a JPEG thumbnail from the MJPEG encoder.
-module(demo).
-export([main/1]).

-define(PERIOD, 3600).            % one picture at 25 fps in 1/90000
-define(SOURCE_PICTURES, 250).    % ten seconds
-define(RATE, 48000).
-define(AUDIO_BLOCK, 1152).       % samples per call: one MP2 frame
-define(THUMBNAIL_AT, 50).        % the picture the thumbnail shows

main([OutDir]) -> main([OutDir, ""]);
main([OutDir, Input]) ->
    ok = filelib:ensure_dir(filename:join(OutDir, "x")),
    true = avcodec:set_loglevel0(warning),
    {Video, Audio} = case Input of
                         "" -> make_source();
                         File -> {read_source(File), none}
                     end,
    H264 = filename:join(OutDir, "demo.h264"),
    Jpeg = filename:join(OutDir, "thumbnail.jpg"),
    ok = transcode_video(Video, H264, Jpeg),
    Files = case Audio of
                none -> [H264, Jpeg];
                _ ->
                    Aac = filename:join(OutDir, "demo.aac"),
                    ok = transcode_audio(Audio, Aac),
                    [H264, Aac, Jpeg]
            end,
    io:format("~nwritten:~n", []),
    [io:format("  ~s (~B bytes)~n", [F, filelib:file_size(F)]) || F <- Files],
    ok.

%% ------------------------------------------------------------------------------------------
%% Source media, made by the library's encoders

make_source() ->
    io:format("making the source: ~B pictures of 1920x1080 to H.264, ~B s of tone to MP2~n",
              [?SOURCE_PICTURES, ?SOURCE_PICTURES div 25]),
    {ok, Config, Enc} = avcodec:init_encoder0_nif(libx264, #{
        codec => libx264, size => #{width => 1920, height => 1080}, filter_spec => <<>>,
        b => 8000000, fps => #{num => 25, den => 1}, bframes => 2, gop => 50, preset => veryfast}),
    Bars = bars(),
    Packets = lists:append([video_packets(Enc, [bars_picture(Bars, I), I * ?PERIOD, 0, false, <<>>])
                            || I <- lists:seq(0, ?SOURCE_PICTURES - 1)]) ++ flushed(Enc),
    Video = {Config, [{Dts, Pts, Data} || {ok, _Key, Dts, Pts, _Wallclock, Data} <- Packets]},

    {ok, _, Mp2} = avcodec:init_encoder0_nif(mp2, #{
        codec => mp2, input_channels => 2, input_sample_rate => ?RATE, input_sample_fmt => s16,
        channels => 2, sample_rate => ?RATE, filter_spec => <<"anull">>, b => 192000}),
    Blocks = ?SOURCE_PICTURES * ?PERIOD * ?RATE div 90000 div ?AUDIO_BLOCK,
    AudioPackets = lists:append([audio_packets(Mp2, tone(K * ?AUDIO_BLOCK), K * ?AUDIO_BLOCK * 90000 div ?RATE)
                                 || K <- lists:seq(0, Blocks - 1)]) ++ flushed(Mp2),
    {Video, AudioPackets}.

%% Eight colour bars as the three planes of one row each; a picture is made of rows.
bars() ->
    Colours = [{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
               {106, 202, 222}, {81, 90, 240}, {41, 240, 110}, {16, 128, 128}],
    Row = fun(Sel, Width) -> iolist_to_binary([binary:copy(<<(Sel(C))>>, Width div 8) || C <- Colours]) end,
    {Row(fun({Y, _, _}) -> Y end, 1920), Row(fun({_, U, _}) -> U end, 960), Row(fun({_, _, V}) -> V end, 960)}.

%% The bars with a white box moving across them.
bars_picture({Y, U, V}, I) ->
    X = (I * 16) rem (1920 - 256),
    Luma = rows(Y, X, 256, 235, 412, 668, 1080),
    Chroma = [rows(C, X div 2, 128, 128, 206, 334, 540) || C <- [U, V]],
    iolist_to_binary([Luma | Chroma]).

%% Rows of one plane, those from First to Last (exclusive) with Width bytes set to Value at X.
rows(Row, X, Width, Value, First, Last, Height) ->
    <<Left:X/binary, _:Width/binary, Right/binary>> = Row,
    Boxed = <<Left/binary, (binary:copy(<<Value>>, Width))/binary, Right/binary>>,
    [case N >= First andalso N < Last of true -> Boxed; false -> Row end || N <- lists:seq(0, Height - 1)].

tone(First) ->
    << <<S:16/little-signed, S:16/little-signed>>
       || N <- lists:seq(First, First + ?AUDIO_BLOCK - 1),
          S <- [round(6000 * math:sin(2 * math:pi() * 440 * N / ?RATE))] >>.

%% An Annex B file: access units timed at 25 pictures per second in decoding order.
read_source(File) ->
    {ok, Stream} = file:read_file(File),
    Units = media_files:access_units(Stream),
    io:format("source ~s: ~B access units~n", [File, length(Units)]),
    {<<>>, [{I * ?PERIOD, I * ?PERIOD, U} || {I, U} <- lists:zip(lists:seq(0, length(Units) - 1), Units)]}.

%% ------------------------------------------------------------------------------------------
%% The transcode

transcode_video({Config, Packets}, H264, Jpeg) ->
    {ok, Dec} = avcodec:init_decoder0_nif(Config, h264, #{zerocopy => true, dthreads => 4}),
    {ok, OutConfig, Enc} = avcodec:init_encoder0_nif(libx264, #{
        codec => libx264, size => #{width => 1280, height => 720, in_width => 1920, in_height => 1080},
        filter_spec => <<"scale=1280:720">>, b => 3000000, fps => #{num => 25, den => 1},
        bframes => 2, gop => 50, preset => veryfast}),
    {ok, _, Thumb} = avcodec:init_encoder0_nif(mjpeg, #{
        codec => mjpeg, size => #{width => 320, height => 180, in_width => 1920, in_height => 1080},
        filter_spec => <<"scale=320:180">>, b => 0, fps => #{num => 25, den => 1}}),
    {ok, Out} = file:open(H264, [write, binary, raw]),
    ok = file:write(Out, OutConfig),
    io:format("transcoding H.264 to H.264 1280x720 into ~s~n", [H264]),
    Start = erlang:monotonic_time(millisecond),
    Total = length(Packets),
    Step = fun(Frames, Count) ->
                   lists:foldl(fun(Frame, N) ->
                                       thumbnail(Thumb, Frame, N, Jpeg),
                                       write_video(Out, video_packets(Enc, encode_args(Frame))),
                                       progress(N + 1, Total, Start),
                                       N + 1
                               end, Count, Frames)
           end,
    Decoded = lists:foldl(fun({Dts, Pts, Data}, N) -> Step(decoded(Dec, Data, Dts, Pts), N) end, 0, Packets),
    Pictures = Step(decoded(Dec, <<>>, 0, 0), Decoded),
    write_video(Out, flushed(Enc)),
    ok = file:close(Out),
    Seconds = max(1, erlang:monotonic_time(millisecond) - Start) / 1000,
    io:format("  ~B pictures in ~.1f s: ~.1f fps~n", [Pictures, Seconds, Pictures / Seconds]),
    ok.

encode_args({yuv, Handle, Pts, Wallclock, _W, _H}) -> [Handle, Pts, Wallclock, false, <<>>].

thumbnail(Thumb, Frame, ?THUMBNAIL_AT, Jpeg) ->
    {ok, Picture} = avcodec_call(fun() -> avcodec:encode0_nif(Thumb, element(2, Frame), element(3, Frame), 0, false, <<>>) end),
    ok = file:write_file(Jpeg, Picture);
thumbnail(_, _, _, _) -> ok.

write_video(Out, Packets) -> ok = file:write(Out, [media_files:annexb(Data) || {ok, _, _, _, _, Data} <- Packets]).

progress(N, Total, Start) when N rem 50 =:= 0 ->
    Ms = max(1, erlang:monotonic_time(millisecond) - Start),
    io:format("  picture ~B of about ~B, ~.1f fps~n", [N, Total, N * 1000 / Ms]);
progress(_, _, _) -> ok.

transcode_audio(Packets, Aac) ->
    io:format("transcoding MP2 to AAC into ~s~n", [Aac]),
    {ok, Dec} = avcodec:init_decoder0_nif(<<>>, mp2, #{zerocopy => true}),
    {ok, Config, Enc} = avcodec:init_encoder0_nif(aac, #{
        codec => aac, input_channels => 2, input_sample_rate => ?RATE, input_sample_fmt => s16p,
        channels => 2, sample_rate => ?RATE, filter_spec => <<"anull">>, b => 128000}),
    Out = lists:append([lists:append([audio_packets(Enc, Handle, Pts) || {pcm, Handle, Pts} <- decoded(Dec, Data, Dts, Dts)])
                        || {Dts, Data} <- Packets]) ++ flushed(Enc),
    ok = file:write_file(Aac, media_files:adts_stream(Config, Out)),
    io:format("  ~B AAC frames~n", [length(Out)]).

%% ------------------------------------------------------------------------------------------
%% Calls: each is answered by a message to this process

avcodec_call(Call) ->
    {ref, Ref} = Call(),
    receive {Ref, Reply} -> Reply
    after 60000 -> error({no_reply, Ref})
    end.

decoded(Dec, Data, Dts, Pts) ->
    {ok, Frames} = avcodec_call(fun() -> avcodec:decode0_nif(Dec, Data, Dts, Pts) end),
    Frames.

video_packets(Enc, Args) ->
    {ok, Packets, _Info} = avcodec_call(fun() -> apply(avcodec, encode0_nif, [Enc | Args]) end),
    Packets.

audio_packets(Enc, Samples, Pts) ->
    {audio, Packets, _Info} = avcodec_call(fun() -> avcodec:encode0_nif(Enc, Samples, Pts, 0, false, <<>>) end),
    Packets.

flushed(Enc) ->
    {ok, Packets} = avcodec:flush_encoder0_nif(Enc),
    Packets.
