// The stand-in image-edit runner (see standin.mjs).
import { main } from './standin.mjs';
await main('edit');
