// Compiled (not run) as another project would: the package by its name,
// under each module resolution TypeScript offers for CommonJS.
import { listCameras } from 'brevoxa-native';
import { openRecording, WriteFormat } from 'brevoxa-native/recordings';
import { colorTable } from 'brevoxa-native/frame-colors';

const format: WriteFormat = 'aedat4';
const rec = openRecording('/tmp/x.brec');
const at: number = rec.at('2s');
void [listCameras, format, at, colorTable];
